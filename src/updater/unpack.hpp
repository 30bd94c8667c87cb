// Unpacking an update package (.tar.gz of the program folder) with libarchive into a
// fresh folder, refusing every member that would land outside it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quilm::updater {

// Unpacks `archive` into `folder`, which must exist and be empty. Refused, with the
// member's name in the error: absolute paths, ".." anywhere in a path, symbolic links
// whose target is absolute or leads out of the folder, hard links to a path outside it,
// devices, pipes and sockets. Members get their permission bits without set-id bits,
// and our own ownership.
std::expected<void, std::string> unpack_package(const std::filesystem::path& archive,
                                                const std::filesystem::path& folder);

} // namespace quilm::updater
