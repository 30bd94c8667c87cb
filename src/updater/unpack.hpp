// Unpacking an update package (.tar.gz of the program folder) with libarchive into a
// fresh folder, refusing every member that would land outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quilm::updater {

// What one package may unpack to: a program folder is a few dozen files and well under
// the size of a download.
struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    std::size_t max_members = 10000;
};

// Unpacks the open `package` (read from its start; the descriptor stays open) into
// `folder`, which must exist and be empty. Refused, with the member's name in the error:
// absolute paths, ".." anywhere in a path, symbolic links whose target is absolute or
// leads out of the folder (read through the package's other links, which are laid out
// last, once every one of them has been judged), a link's folder that is a link, hard
// links to a path outside it, devices, pipes and sockets, members that their group or
// everyone may write, folders that their owner may not change; and packages past the
// limits. Members get their permission bits without set-id
// bits, and our own ownership.
std::expected<void, std::string> unpack_package(int package, const std::filesystem::path& folder,
                                                const UnpackLimits& limits = {});

} // namespace quilm::updater
