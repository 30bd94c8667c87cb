/*
 * Builds a served page and its Content-Security-Policy header. It copies the document and the
 * directives, appends the given script hashes to script-src, swaps each script and style nonce
 * placeholder in the body for a fresh nonce, lists that nonce in the matching directive, and then
 * writes the policy text. make_nonce draws its bytes from libsodium, which is initialised once on
 * first use.
 */
#include "shell/csp.hpp"

#include <algorithm>
#include <sodium.h>

namespace quilm::shell {

namespace {

// Returns the sources of the directive called `name`, appending an empty directive when there is
// none, so callers can always add to it. The reference is only valid until the vector grows again.
std::vector<std::string>& sources_of(std::vector<manifest::CspDirective>& directives,
                                     std::string_view name) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& d) { return d.name == name; });
    if (it == directives.end()) {
        directives.push_back({std::string(name), {}});
        return directives.back().sources;
    }
    return it->sources;
}

// Replaces every occurrence of `placeholder` with its own fresh nonce; returns the nonces.
std::vector<std::string> replace_placeholders(std::string& body, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t at = 0;
    while ((at = body.find(placeholder, at)) != std::string::npos) {
        std::string nonce = make_nonce();
        body.replace(at, placeholder.size(), nonce);
        // Searching resumes after the inserted nonce, so the replacement text is never searched
        // again.
        at += nonce.size();
        nonces.push_back(std::move(nonce));
    }
    return nonces;
}

} // namespace

std::string make_nonce() {
    // A function-local static, so sodium_init runs once on the first call, even when several
    // threads call at the same time.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // ENCODED_LEN counts the terminating NUL, so 16 bytes give 24 characters plus one.
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

PolicedDocument apply_page_policy(std::string_view document,
                                  const std::vector<manifest::CspDirective>& directives,
                                  std::span<const std::string_view> script_hashes) {
    PolicedDocument out;
    out.body = std::string(document);
    // A copy, so each call starts from the description's policy and the caller's directives stay
    // as they are.
    auto policy = directives;

    // The script-src reference is last used before the style-src lookup, which may append to
    // `policy`.
    auto& script = sources_of(policy, "script-src");
    for (auto hash : script_hashes)
        script.emplace_back(hash);
    // For example, two script placeholders get two different nonces and two 'nonce-...' sources.
    for (const auto& nonce : replace_placeholders(out.body, kScriptNoncePlaceholder))
        script.push_back("'nonce-" + nonce + "'");

    auto& style = sources_of(policy, "style-src");
    for (const auto& nonce : replace_placeholders(out.body, kStyleNoncePlaceholder))
        style.push_back("'nonce-" + nonce + "'");

    out.policy = manifest::policy_text(policy);
    return out;
}

} // namespace quilm::shell
