/*
 * Builds the fixed five-directive content security policy, joins directives into policy text, and
 * produces the JSON settings for the shell-open and updater services. The updater's endpoints sit
 * on the update host, and its key comes from the release identity.
 */
#include "manifest/security.hpp"

#include "manifest/release_identity.hpp"

namespace quilm::manifest {

SecurityConfig security_config() {
    SecurityConfig s;
    s.csp = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "asset:", std::string(kAssetOrigin), "blob:", "data:"}},
        {"connect-src",
         {"ipc:", std::string(kBridgeOrigin), std::string(kUpdateHost),
          std::string(kCodeHostingApiHost)}},
    };
    s.modify_csp = true;
    s.freeze_prototype = false;
    return s;
}

std::string policy_text(const std::vector<CspDirective>& directives) {
    std::string text;
    for (const auto& d : directives) {
        // The separator goes only between directives, so an empty list gives empty text.
        if (!text.empty())
            text += "; ";
        text += d.name;
        for (const auto& source : d.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

core::OrderedJson plugin_settings() {
    core::OrderedJson plugins = core::OrderedJson::object();
    plugins["shell"] = {{"open", true}};
    // The two endpoints differ only in the '/update' path prefix and are stored in this order.
    plugins["updater"] = {
        {"endpoints",
         {std::string(kUpdateHost) + "/update/quilm-downloads/latest.json",
          std::string(kUpdateHost) + "/quilm-downloads/latest.json"}},
        {"pubkey", std::string(updater_pubkey())},
    };
    return plugins;
}

} // namespace quilm::manifest
