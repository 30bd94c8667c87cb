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

// Writes to a new temporary file (0600) in the same folder, flushes it and renames it
// over the target, so a failure never leaves a half-written file and a link standing at
// the target is replaced, not followed. The temporary file's name is short and of fixed
// length, hidden (".quilm-{16 hex digits}.tmp"), so any name the folder takes can be
// written.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);

// The same inside the open folder `dir`: the temporary file is created exclusively
// without following a link, and renamed over `name` there.
std::expected<void, std::string> write_file_atomic_at(int dir, const std::string& name,
                                                      std::string_view bytes);

// The file `name` in the open folder `dir` as text (as `read_file_text`), never through
// a link ("Too many levels of symbolic links (os error 40)").
std::expected<std::string, std::string> read_file_text_at(int dir, const std::string& name);

// A new file `name` (0600) in the open folder `dir` holding every byte: an entry already
// there is removed first and the file is created exclusively without following a link, so
// no file someone else made (or linked there) is ever written.
std::expected<void, std::string> write_new_file_at(int dir, const std::string& name,
                                                   std::string_view bytes);

// The folder `name` in the open folder `dir`, created (0700) when missing and `create`
// holds, never through a link: the user's own, made 0700. Another user's folder gives
// "Operation not permitted (os error 1)", a link "Too many levels of symbolic links (os
// error 40)".
std::expected<Fd, std::string> open_private_folder_at(int dir, const std::string& name,
                                                      bool create = true);

// The data folder, opened once, checked and tightened by that one descriptor. The path is
// walked hop by hop from the root (or the working folder), each name looked up in the
// folder reached so far without following a link: a folder on the way must be the user's
// or root's and written by nobody else (one that others may write only when it is sticky
// and the entry found there is the user's or root's, which nobody else can replace). A
// link is followed only where it is the user's or root's, to the text read from that very
// link, walked the same way; a missing folder is made (0700) in a folder so checked. A
// link someone else made gives "Too many levels of symbolic links (os error 40)", a folder
// on the way someone else owns or may write, and a data folder of someone else's,
// "Operation not permitted (os error 1)", and nothing is changed. The data folder itself,
// the user's, is made 0700, also one its owner cannot read. Work from the descriptor, so
// a folder put in its place later is never used.
std::expected<Fd, std::string> open_private_directory(const std::filesystem::path& path);

// "/proc/self/fd/N": the open folder `fd` as a path this process can open files under.
std::filesystem::path descriptor_path(int fd);

// "/proc/{pid}/fd/N": the same for the programs this process starts and its web views'
// processes (the user's own, which may read this process's descriptors), as long as this
// process holds `fd`.
std::filesystem::path shared_descriptor_path(int fd);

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
