// The description's security settings and plugin settings as the services read them.
#include <gtest/gtest.h>
#include <sodium.h>

#include "manifest/app_description.hpp"

namespace {

// Decodes standard padded base64 into a buffer as long as the input, which is enough because
// decoding shrinks the text. With no end pointer, anything that is not valid base64 fails the
// call, and a failure gives an empty string.
std::string from_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

} // namespace

TEST(Description, CarriesThePolicyAndThePluginSettings) {
    auto d = quilm::manifest::build_app_context(quilm::manifest::EmbeddedAssets{});
    EXPECT_TRUE(d.security.modify_csp);
    EXPECT_FALSE(d.security.freeze_prototype);
    EXPECT_EQ(quilm::manifest::policy_text(d.security.csp),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' asset: http://asset.localhost blob: data:; connect-src ipc: "
              "http://ipc.localhost https://downloads.norvalstead.com https://api.github.com");

    // Exactly two plugins have settings, and shell comes first in iteration.
    ASSERT_EQ(d.plugins.size(), 2u);
    EXPECT_EQ(d.plugins.begin().key(), "shell");
    EXPECT_EQ(d.plugins["shell"].dump(), R"({"open":true})");
    EXPECT_EQ(d.plugins["updater"]["endpoints"].dump(),
              R"(["https://downloads.norvalstead.com/update/quilm-downloads/latest.json",)"
              R"("https://downloads.norvalstead.com/quilm-downloads/latest.json"])");
}

TEST(Description, UpdaterKeyIsAMinisignPublicKeyFile) {
    // This must succeed before the other libsodium calls.
    ASSERT_GE(sodium_init(), 0);
    auto plugins = quilm::manifest::plugin_settings();
    std::string pubkey = plugins["updater"]["pubkey"];
    ASSERT_EQ(pubkey.size(), 152u);
    // The 152-character key decodes to a two-line minisign public key file.
    std::string file = from_base64(pubkey);
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos) << file;
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
    // The second line is the base64 key; it must end the file with one newline and hold no other.
    std::string key_line = file.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    key_line.pop_back();
    EXPECT_EQ(key_line.find('\n'), std::string::npos);
    // "Ed", an 8-byte key id, a 32-byte Ed25519 public key.
    std::string key = from_base64(key_line);
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
}
