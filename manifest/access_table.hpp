// The access table: which platform commands ("plugin:{service}|{command}") each window may
// call, from which origin, with which scope values. Resolved at build time and compiled
// in; the shell's access check (shell/access.hpp) reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "manifest/glob.hpp"

namespace quilm::manifest {

// Local: pages of the application's own embedded content. Remote grants carry a URL
// pattern; this program has none.
struct GrantOrigin {
    bool local = true;
    std::string remote_url_pattern;
};

struct CommandGrant {
    GrantOrigin origin;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Scope values are JSON objects: {"url": pattern} or {"path": pattern}.
struct ScopeLists {
    std::vector<core::Json> allow;
    std::vector<core::Json> deny;
};

struct AccessTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists, std::less<>> global_scopes;
};

inline constexpr std::uint64_t kShellOpenScopeId = 1;

// The folder under the local-data folder that holds the web views' own data (local
// storage, caches); the file-system scope denies it.
inline constexpr std::string_view kWebViewDataFolder = "EBWebView";

// Builds the table; throws std::invalid_argument when a window pattern does not parse.
AccessTable build_access_table();

// The table built once, for callers that hold no description.
const AccessTable& access_table();

} // namespace quilm::manifest
