/*
 * Tests the updater's minisign check against keys and signatures that the test makes itself, in
 * both the prehashed and the legacy form. Each test writes a package into a temporary folder and
 * reads the public key and the signature through the library's readers. It then passes an open
 * descriptor of the package to verify_file, which answers either the trusted comment or an error
 * text that the cases match by substring. The bounded-memory test runs the check in a forked child
 * under an address-space limit and reads the verdict from the child's exit status.
 */
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/minisign.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Marks a build with the address sanitizer, as found through __has_feature; the large-package test
// skips when this or __SANITIZE_ADDRESS__ is set.
#define QUILM_TEST_ASAN 1
#endif
#endif

using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;

// Of all the combinations in the table, only a prehashed signature by the trusted key over the
// unchanged package verifies.
TEST(Minisign, SignatureTable) {
    TempDir dir;
    test::TestKey key, other;
    const std::string package = "the package's bytes\n" + std::string(100000, 'q');
    auto file = dir.path / "package.tar.gz";
    auto altered = dir.path / "altered.tar.gz";
    test::write_file(file, package);
    // The altered copy differs from the package only by one trailing byte, so the prehashed case
    // fails on content alone.
    test::write_file(altered, package + "!");

    std::string good = key.sign(package, true);
    // The trusted comment changed after signing: the global signature no longer holds.
    std::string comment_changed = good;
    // Replaces the 12 characters of "file:package" with "file:elsewher", so the trusted comment
    // now reads file:elsewher.tar.gz while the global signature was made over file:package.tar.gz.
    comment_changed.replace(comment_changed.find("file:package"), 12, "file:elsewher");

    struct Case {
        const char* name;
        std::string signature;
        // The key whose public key the check is given, which need not be the key that signed.
        const test::TestKey& signer_key;
        std::filesystem::path file;
        std::string error; // empty: verifies
    } cases[] = {
        {"good, prehashed", good, key, file, ""},
        // The legacy form signs the file itself, which only a check holding the whole file
        // in memory can verify.
        {"good, legacy form", key.sign(package, false), key, file,
         "the package is signed in minisign's legacy form"},
        {"wrong key", other.sign(package, true), key, file, "signed with key"},
        {"altered file", good, key, altered, "the package's signature does not match the package"},
        {"altered file, legacy form", key.sign(package, false), key, altered,
         "the package is signed in minisign's legacy form"},
        {"altered trusted comment", comment_changed, key, file,
         "the signature's trusted comment has been altered"},
        {"garbage", "not a signature at all", key, file,
         "the package's signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto pub = read_public_key_file(c.signer_key.public_key_file());
        ASSERT_TRUE(pub) << pub.error();
        // A signature that fails to parse is folded into the same expected type as a failed
        // verification, so the garbage case is judged like the others.
        auto verified = [&]() -> std::expected<std::string, std::string> {
            auto sig = read_signature_base64(test::base64(c.signature));
            if (!sig)
                return std::unexpected(sig.error());
            // The Fd temporary stays open until verify_file returns, because it lives to the end
            // of the full expression.
            return verify_file(test::open_package(c.file).get(), *pub, *sig);
        }();
        if (c.error.empty()) {
            ASSERT_TRUE(verified) << c.name << ": " << verified.error();
            // A successful check answers the trusted comment, which TestKey::sign writes by
            // default.
            EXPECT_EQ(*verified, "timestamp:1 file:package.tar.gz") << c.name;
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_NE(verified.error().find(c.error), std::string::npos)
                << c.name << ": " << verified.error();
        }
    }
}

// The description form wraps the public key file in base64 once more; the key read from it must
// hold the generated pk bytes.
TEST(Minisign, ReadsTheDescriptionsKeyForm) {
    test::TestKey key;
    auto pub = read_public_key_base64(key.description_form());
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(0, std::memcmp(pub->key.data(), key.pk, 32));
    // Each must be refused: text that is not base64, a comment over a bare AAAA line, and a key
    // file whose first line is not an untrusted comment.
    for (std::string bad : {std::string("garbage"), test::base64("untrusted comment: x\nAAAA\n"),
                            test::base64("no comment\n" + key.public_key_file())})
        EXPECT_FALSE(read_public_key_base64(bad)) << bad;
}

TEST(Minisign, RefusedBeforeTheFileIsReadOrPastTheLimit) {
    TempDir dir;
    test::TestKey key, other;
    const std::string package(100000, 'q');
    auto file = dir.path / "package.tar.gz";
    test::write_file(file, package);
    // A path that cannot be opened: only a refusal that never reads the file names the cause.
    auto nowhere = dir.path / "not-there.tar.gz";
    struct Case {
        const char* name;
        std::string signature;
        std::filesystem::path file;
        // The largest package size verify_file is allowed to accept in this case.
        std::uint64_t max_bytes;
        std::string error;
    } cases[] = {
        {"legacy form", key.sign(package, false), nowhere, 1 << 30, std::string(kLegacySignature)},
        {"another key", other.sign(package, true), nowhere, 1 << 30, "signed with key"},
        {"past the limit", key.sign(package, true), file, package.size() - 1,
         "the package is larger than 99999 bytes"},
        {"at the limit", key.sign(package, true), file, package.size(), ""},
    };
    auto pub = read_public_key_file(key.public_key_file());
    ASSERT_TRUE(pub) << pub.error();
    for (const auto& c : cases) {
        auto sig = read_signature_base64(test::base64(c.signature));
        ASSERT_TRUE(sig) << c.name << ": " << sig.error();
        // The first two cases name a path that does not exist, so their expected texts can only
        // come from refusing on the signature before any read.
        auto verified = verify_file(test::open_package(c.file).get(), *pub, *sig, c.max_bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(verified) << c.name << ": " << verified.error();
            continue;
        }
        ASSERT_FALSE(verified) << c.name;
        EXPECT_NE(verified.error().find(c.error), std::string::npos)
            << c.name << ": " << verified.error();
        // judge_signature sees no file. It must refuse the legacy and other-key cases, whose limit
        // of 1 << 30 is not below 100000, so the expectation is false. It must accept the
        // past-the-limit case, whose 99999 is below 100000, because that refusal comes from the
        // file's size.
        EXPECT_EQ(judge_signature(*pub, *sig).has_value(), c.max_bytes < package.size()) << c.name;
    }
}

// A 1 GiB package (sparse, so it costs no disk) checked in a child whose address space
// allows 256 MiB more than it uses: a legacy signature is refused and a prehashed one is
// hashed through a small buffer, neither holding the file in memory.
TEST(Minisign, ALargePackageIsCheckedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(QUILM_TEST_ASAN)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than it uses";
#endif
    TempDir dir;
    test::TestKey key;
    auto file = dir.path / "large.tar.gz";
    { std::ofstream(file, std::ios::binary); }
    // Growing the empty file to 1 GiB leaves a hole that reads back as zero bytes.
    std::filesystem::resize_file(file, std::uint64_t{1} << 30);
    auto pub = read_public_key_file(key.public_key_file());
    ASSERT_TRUE(pub) << pub.error();
    struct Case {
        const char* name;
        bool prehashed;
        const char* error;
    } cases[] = {
        {"legacy", false, "the package is signed in minisign's legacy form"},
        {"prehashed", true, "the package's signature does not match the package"},
    };
    for (const auto& c : cases) {
        // The signature covers other bytes, so the prehashed case must hash the whole 1 GiB before
        // failing to match, while the legacy case is refused before reading.
        auto sig = read_signature_base64(test::base64(key.sign("other bytes", c.prehashed)));
        ASSERT_TRUE(sig) << sig.error();
        // Forking confines the address-space limit to the child, leaving the test process
        // unlimited.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            long pages = 0;
            // The first field of /proc/self/statm is the total program size in pages, so used is
            // the child's current address space in bytes.
            std::ifstream("/proc/self/statm") >> pages;
            rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize());
            // The soft and hard limits are both set 256 MiB above what the child already maps, far
            // less than the 1 GiB file.
            rlimit limit{used + (rlim_t{256} << 20), used + (rlim_t{256} << 20)};
            ::setrlimit(RLIMIT_AS, &limit);
            // An allocation past the limit throws bad_alloc, which becomes exit code 2 so the
            // parent can tell running out of memory from a wrong verdict, code 1.
            try {
                auto verified = verify_file(test::open_package(file).get(), *pub, *sig);
                ::_exit(!verified && verified.error().starts_with(c.error) ? 0 : 1);
            } catch (const std::bad_alloc&) {
                ::_exit(2);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The verdict is read only from the exit status; a child ended by a signal fails the case
        // outright.
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": the check ended by signal";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << c.name << (WEXITSTATUS(status) == 2 ? ": out of memory" : ": not refused so");
    }
}
