// What the web views may load and whom they may talk to (the content security policy and
// the shell's other security switches), and the settings the description gives the
// shell-open and updater services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"

namespace quilm::manifest {

struct CspDirective {
    std::string name;                 // "script-src"
    std::vector<std::string> sources; // "'self'", ...
};

struct SecurityConfig {
    // The five directives in the order they are sent.
    std::vector<CspDirective> csp;
    // The shell adds script hashes and per-document nonces to every served page.
    bool modify_csp = true;
    bool freeze_prototype = false;
};

// The vendor's update host and the code-hosting API host the policy lets a page reach.
inline constexpr std::string_view kUpdateHost = "https://downloads.norvalstead.com";
inline constexpr std::string_view kCodeHostingApiHost = "https://api.github.com";
// The shell's asset and command-bridge origins the policy lists.
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";
inline constexpr std::string_view kBridgeOrigin = "http://ipc.localhost";

SecurityConfig security_config();

// The policy text: directives joined by "; ", sources by single blanks.
std::string policy_text(const std::vector<CspDirective>& directives);

// {"shell": {"open": true}, "updater": {"endpoints": [...], "pubkey": "..."}}.
core::OrderedJson plugin_settings();

} // namespace quilm::manifest
