// The access check of platform commands ("plugin:{service}|{command}") against the access
// table: the window grant, the shell-open URL scope and the file-system path scope.
// The program's own commands (no "plugin:" prefix) always pass; they go to the dispatch.
//
// Callers check only calls from pages of our own origin; a page of any other origin gets
// no answer at all. The window label comes from the native side, never from the page.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "manifest/access_table.hpp"

namespace quilm::shell {

// The folders the file-system scope's variables name.
struct FsScopeFolders {
    std::filesystem::path config;     // $APPCONFIG
    std::filesystem::path data;       // $APPDATA
    std::filesystem::path local_data; // $APPLOCALDATA
    std::filesystem::path cache;      // $APPCACHE
    std::filesystem::path log;        // $APPLOG
};

// Data, local data and log from `paths`; configuration and cache from $XDG_CONFIG_HOME
// (~/.config) and $XDG_CACHE_HOME (~/.cache) joined with the identifier.
FsScopeFolders fs_scope_folders(const core::AppPaths& paths);

bool is_platform_command(std::string_view command);

// "Command {} not allowed by ACL" for a platform command the window may not call; the
// shell-open and file-system texts below for an argument outside its scope.
std::expected<void, std::string>
check_platform_command(std::string_view window_label, std::string_view command,
                       const core::Json& args, const FsScopeFolders& folders,
                       const manifest::AccessTable& table = manifest::access_table());
std::expected<void, std::string>
check_platform_command(std::string_view window_label, std::string_view command,
                       const core::Json& args, const core::AppPaths& paths,
                       const manifest::AccessTable& table = manifest::access_table());

// Whole-text match against the allow list of command scope 1 and none of its deny list.
// Refused: "Not allowed to open path {}: it is outside the shell open scope".
std::expected<void, std::string>
check_shell_open(std::string_view target,
                 const manifest::AccessTable& table = manifest::access_table());

// The path must be absolute; it is normalised ("." and ".." resolved) and canonicalised as
// far as it exists (symbolic links followed), then it must match an allow pattern of the
// "fs" scope and no deny pattern. Refused: "forbidden path: {}".
std::expected<void, std::string>
check_fs_path(const std::filesystem::path& path, const FsScopeFolders& folders,
              const manifest::AccessTable& table = manifest::access_table());

} // namespace quilm::shell
