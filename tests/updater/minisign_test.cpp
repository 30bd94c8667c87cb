#include <cstring>
#include <gtest/gtest.h>

#include "signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/minisign.hpp"

using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;

TEST(Minisign, SignatureTable) {
    TempDir dir;
    test::TestKey key, other;
    const std::string package = "the package's bytes\n" + std::string(100000, 'q');
    auto file = dir.path / "package.tar.gz";
    auto altered = dir.path / "altered.tar.gz";
    test::write_file(file, package);
    test::write_file(altered, package + "!");

    std::string good = key.sign(package, true);
    // The trusted comment changed after signing: the global signature no longer holds.
    std::string comment_changed = good;
    comment_changed.replace(comment_changed.find("file:package"), 12, "file:elsewher");

    struct Case {
        const char* name;
        std::string signature;
        const test::TestKey& signer_key;
        std::filesystem::path file;
        std::string error; // empty: verifies
    } cases[] = {
        {"good, prehashed", good, key, file, ""},
        {"good, legacy form", key.sign(package, false), key, file, ""},
        {"wrong key", other.sign(package, true), key, file, "signed with key"},
        {"altered file", good, key, altered, "the package's signature does not match the package"},
        {"altered file, legacy form", key.sign(package, false), key, altered,
         "the package's signature does not match the package"},
        {"altered trusted comment", comment_changed, key, file,
         "the signature's trusted comment has been altered"},
        {"garbage", "not a signature at all", key, file,
         "the package's signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto pub = read_public_key_file(c.signer_key.public_key_file());
        ASSERT_TRUE(pub) << pub.error();
        auto verified = [&]() -> std::expected<std::string, std::string> {
            auto sig = read_signature_base64(test::base64(c.signature));
            if (!sig)
                return std::unexpected(sig.error());
            return verify_file(c.file, *pub, *sig);
        }();
        if (c.error.empty()) {
            ASSERT_TRUE(verified) << c.name << ": " << verified.error();
            EXPECT_EQ(*verified, "timestamp:1 file:package.tar.gz") << c.name;
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_NE(verified.error().find(c.error), std::string::npos)
                << c.name << ": " << verified.error();
        }
    }
}

TEST(Minisign, ReadsTheDescriptionsKeyForm) {
    test::TestKey key;
    auto pub = read_public_key_base64(key.description_form());
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(0, std::memcmp(pub->key.data(), key.pk, 32));
    for (std::string bad : {std::string("garbage"), test::base64("untrusted comment: x\nAAAA\n"),
                            test::base64("no comment\n" + key.public_key_file())})
        EXPECT_FALSE(read_public_key_base64(bad)) << bad;
}
