// File helpers with the error texts the commands pass on: the system's message, then
// "(os error N)". What they create is private to the user: folders 0700, files 0600,
// since they hold the dictated history and the recordings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.hpp"

namespace quilm::core {

std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errnum);

// The whole file as text; "stream did not contain valid UTF-8" when it is not.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// Creates (0600) or truncates the file and writes every byte.
std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Writes to a new temporary file (0600) in the same folder, flushes it and renames it
// over the target, so a failure never leaves a half-written file and a link standing at
// the target is replaced, not followed.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Creates the folder and its missing parents, each 0700; success when it exists.
std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);

// The data folder, opened once, checked and tightened by that one descriptor: created
// with its missing parents when missing; a folder of the user's is made 0700, also one
// its owner cannot read. Where a link stands in its place, it is followed only when the
// link is the user's own, and then to the folder its text names, read from that link; a
// link someone else made gives "Too many levels of symbolic links (os error 40)", a folder
// of someone else's "Operation not permitted (os error 1)", and nothing is changed. Work
// from the descriptor (`descriptor_path` for a library that takes a path), so a folder put
// in its place later is never used.
std::expected<Fd, std::string> open_private_directory(const std::filesystem::path& path);

// "/proc/self/fd/N": the open folder `fd` as a path this process can open files under.
std::filesystem::path descriptor_path(int fd);

// `open_private_directory`, the descriptor dropped.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path);

// Tightens everything under the open folder `folder` (named `shown_as` in errors), left
// open by an earlier version or by a library that created it under the usual umask: every
// folder to 0700, also one its owner could not read, and every file to 0600 (no bits but
// the owner's; a file's execute bit stays). No symbolic link under the folder is
// followed, and what another user owns is left as it is. The first failure,
// "{path}: {error}".
std::expected<void, std::string> tighten_private_tree(int folder,
                                                      const std::filesystem::path& shown_as);
// The same for the folder at `path`, reached as `open_private_directory` reaches it.
std::expected<void, std::string> tighten_private_tree(const std::filesystem::path& path);

} // namespace quilm::core
