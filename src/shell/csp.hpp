// The content security policy sent with every served page: the description's policy with
// the script hashes of the embedded files and a fresh nonce for each nonce placeholder of
// the document, written into both the document and the header.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/security.hpp"

namespace quilm::shell {

inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILM_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILM_SCRIPT_NONCE__";

// 16 random bytes in standard Base64 (24 characters).
std::string make_nonce();

struct PolicedDocument {
    std::string body;   // the document with every placeholder replaced by its nonce
    std::string policy; // the Content-Security-Policy header value
};

// `script_hashes` are the "'sha256-...'" sources for every page; each placeholder
// occurrence gets its own nonce, added as "'nonce-...'" to script-src or style-src.
PolicedDocument apply_page_policy(std::string_view document,
                                  const std::vector<manifest::CspDirective>& directives,
                                  std::span<const std::string_view> script_hashes);

} // namespace quilm::shell
