/*
 * Decides whether a call from a window may go ahead, and answers with error text when it may not.
 * check_platform_command lets the program's own commands through. For a platform command,
 * find_grant must first yield a grant for the window label. Then the "path" argument of a shell
 * open is matched against the "url" patterns of the grant's command scope. The "path" argument of
 * an "plugin:fs|" command is resolved and matched against the "fs" global scope. That scope's
 * "$APPDATA"-style variables expand to the folders that fs_scope_folders gathers from the
 * environment and AppPaths. No state is kept between calls.
 */
#include "shell/access.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

namespace quilm::shell {

namespace fs = std::filesystem;

namespace {

// The variable is used only when it is set, non-empty and absolute; otherwise HOME is joined with
// the fallback, as in "/home/u/.config/<identifier>". The result is an empty path when neither is
// usable, and expand treats that as not absolute, so patterns naming this folder match nothing.
fs::path xdg_folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value && fs::path(value).is_absolute())
        return fs::path(value) / core::kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (home && *home)
        return fs::path(home) / fallback / core::kAppIdentifier;
    return {};
}

std::string acl_refusal(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

// A grant whose origin is not local never matches. Window and web-view patterns are both tried
// against the window label.
bool grant_matches(const manifest::CommandGrant& grant, std::string_view window_label) {
    // Every call that reaches this check comes from a page of our own origin.
    if (!grant.origin.local)
        return false;
    for (const auto& p : grant.window_patterns)
        if (p.matches(window_label))
            return true;
    // Each window holds exactly one web view, labelled like its window.
    for (const auto& p : grant.webview_patterns)
        if (p.matches(window_label))
            return true;
    return false;
}

// Deny wins: a matching deny grant returns nullptr before the allow list is read, and a command
// with no allow entry is refused as well. The first matching allow grant is returned, so its
// scope_id is the one that decides the shell-open scope.
const manifest::CommandGrant* find_grant(const manifest::AccessTable& table,
                                         std::string_view command, std::string_view window_label) {
    if (auto denied = table.denied_commands.find(command); denied != table.denied_commands.end())
        for (const auto& g : denied->second)
            if (grant_matches(g, window_label))
                return nullptr;
    auto allowed = table.allowed_commands.find(command);
    if (allowed == table.allowed_commands.end())
        return nullptr;
    for (const auto& g : allowed->second)
        if (grant_matches(g, window_label))
            return &g;
    return nullptr;
}

// Each value is expected to be an object whose `member` holds a glob. Values without that member,
// or with a non-text one, are skipped.
bool any_matches(const std::vector<core::Json>& values, std::string_view member,
                 std::string_view text) {
    for (const auto& v : values) {
        auto it = v.find(member);
        if (it == v.end() || !it->is_string())
            continue;
        try {
            if (manifest::GlobPattern::parse(it->get<std::string>()).matches(text))
                return true;
        } catch (const std::invalid_argument&) {
            // A scope value that is not a pattern grants nothing.
        }
    }
    return false;
}

// Normalised, with symbolic links resolved for the part that exists, without a trailing
// separator.
std::string resolved(const fs::path& path) {
    std::error_code ec;
    // When canonicalisation fails, the path is still normalised lexically, so "." and ".." are
    // removed, but links are not followed.
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        p = path.lexically_normal();
    std::string text = p.generic_string();
    // The size test keeps a lone "/"; "/tmp/a//" becomes "/tmp/a".
    while (text.size() > 1 && text.ends_with("/"))
        text.pop_back();
    return text;
}

// Glob metacharacters in a folder name are escaped with a backslash. A folder such as "/home/a[1]"
// is then spliced into a pattern as literal text rather than as a character class.
std::string escape_glob(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// "$APPDATA/**" with the folders put in; nullopt when a variable is unknown or its folder
// is not an absolute path (the pattern must then match nothing, never everything).
std::optional<std::string> expand(std::string_view pattern, const FsScopeFolders& folders) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '$') {
            out += pattern[i++];
            continue;
        }
        std::size_t end = i + 1;
        while (end < pattern.size() && pattern[end] >= 'A' && pattern[end] <= 'Z')
            ++end;
        std::string_view name = pattern.substr(i + 1, end - i - 1);
        const fs::path* folder = name == "APPCONFIG"      ? &folders.config
                                 : name == "APPDATA"      ? &folders.data
                                 : name == "APPLOCALDATA" ? &folders.local_data
                                 : name == "APPCACHE"     ? &folders.cache
                                 : name == "APPLOG"       ? &folders.log
                                                          : nullptr;
        if (!folder || !folder->is_absolute())
            return std::nullopt;
        // The folder goes through the same resolution as the checked path, so a link inside the
        // folder does not make the two texts differ.
        out += escape_glob(resolved(*folder));
        i = end;
    }
    return out;
}

// Works like any_matches on the "path" member, but each pattern is expanded first. An entry whose
// expansion fails is skipped.
bool any_path_matches(const std::vector<core::Json>& values, const FsScopeFolders& folders,
                      std::string_view path) {
    for (const auto& v : values) {
        auto it = v.find("path");
        if (it == v.end() || !it->is_string())
            continue;
        auto pattern = expand(it->get<std::string>(), folders);
        if (!pattern)
            continue;
        try {
            if (manifest::GlobPattern::parse(*pattern).matches(path))
                return true;
        } catch (const std::invalid_argument&) {
        }
    }
    return false;
}

std::string shell_open_refusal(std::string_view target) {
    return fmt::format("Not allowed to open path {}: it is outside the shell open scope", target);
}

// A null scope is refused; that covers a grant with no scope id, or an id missing from the table.
// Otherwise the target must match an allow "url" pattern and no deny pattern.
std::expected<void, std::string> check_open_against(const manifest::ScopeLists* scope,
                                                    std::string_view target) {
    if (!scope || !any_matches(scope->allow, "url", target) ||
        any_matches(scope->deny, "url", target))
        return std::unexpected(shell_open_refusal(target));
    return {};
}

} // namespace

FsScopeFolders fs_scope_folders(const core::AppPaths& paths) {
    FsScopeFolders f;
    f.config = xdg_folder("XDG_CONFIG_HOME", ".config");
    f.data = paths.app_data_dir;
    f.local_data = paths.local_data_dir;
    f.cache = xdg_folder("XDG_CACHE_HOME", ".cache");
    f.log = paths.log_dir;
    return f;
}

bool is_platform_command(std::string_view command) {
    return command.starts_with("plugin:");
}

std::expected<void, std::string> check_shell_open(std::string_view target,
                                                  const manifest::AccessTable& table) {
    // check_shell_open uses the fixed shell-open scope id, while check_platform_command uses the
    // grant's own scope id.
    auto it = table.command_scopes.find(manifest::kShellOpenScopeId);
    return check_open_against(it == table.command_scopes.end() ? nullptr : &it->second, target);
}

std::expected<void, std::string> check_fs_path(const fs::path& path, const FsScopeFolders& folders,
                                               const manifest::AccessTable& table) {
    auto refused = [&] {
        return std::unexpected(fmt::format("forbidden path: {}", path.string()));
    };
    auto scope = table.global_scopes.find("fs");
    // A relative path is refused before resolution, so it is never interpreted against the working
    // directory. A table without an "fs" scope refuses every path.
    if (!path.is_absolute() || scope == table.global_scopes.end())
        return refused();
    // Matching is done on the resolved text, so "/data/app/../../etc" is compared as "/etc".
    const std::string text = resolved(path);
    if (any_path_matches(scope->second.deny, folders, text) ||
        !any_path_matches(scope->second.allow, folders, text))
        return refused();
    return {};
}

std::expected<void, std::string> check_platform_command(std::string_view window_label,
                                                        std::string_view command,
                                                        const core::Json& args,
                                                        const FsScopeFolders& folders,
                                                        const manifest::AccessTable& table) {
    if (!is_platform_command(command))
        return {};
    const auto* grant = find_grant(table, command, window_label);
    // Any platform command without a grant for this window is refused before its arguments are
    // looked at.
    if (!grant)
        return std::unexpected(acl_refusal(command));

    // A missing or non-text argument is left to the service, which reports it and opens
    // or reads nothing.
    auto text_arg = [&](const char* name) -> std::optional<std::string> {
        if (!args.is_object())
            return std::nullopt;
        auto it = args.find(name);
        if (it == args.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (command == "plugin:shell|open") {
        auto target = text_arg("path");
        if (!target)
            return {};
        const manifest::ScopeLists* scope = nullptr;
        // The scope comes from the matched grant; when the id is absent or unknown, scope stays
        // null and check_open_against refuses.
        if (grant->scope_id) {
            auto it = table.command_scopes.find(*grant->scope_id);
            if (it != table.command_scopes.end())
                scope = &it->second;
        }
        return check_open_against(scope, *target);
    }
    // Any other platform command, or an fs command without a text path, passes on its grant alone.
    if (command.starts_with("plugin:fs|")) {
        if (auto path = text_arg("path"))
            return check_fs_path(fs::path(*path), folders, table);
    }
    return {};
}

// The folders are gathered anew on each call, so the XDG and HOME variables are read each time.
std::expected<void, std::string> check_platform_command(std::string_view window_label,
                                                        std::string_view command,
                                                        const core::Json& args,
                                                        const core::AppPaths& paths,
                                                        const manifest::AccessTable& table) {
    return check_platform_command(window_label, command, args, fs_scope_folders(paths), table);
}

} // namespace quilm::shell
