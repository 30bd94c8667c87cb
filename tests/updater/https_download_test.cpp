// The update service over real HTTPS: the test's update server (update_server.py) on
// https://127.0.0.1 of a private network, with a certificate that private-https.sh makes
// the only trusted one. A package that trickles in is ended by the low-speed limit, with
// its "[update]" line, and a package that comes at speed passes the same limits.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

#include "core/log.hpp"

#include "signing.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "update_log.hpp"
#include "updater/http.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

using quilm::test::Child;
using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDescriptionUrl = "https://127.0.0.1/latest.json";
// The package limits with a low-speed time short enough for a test; the total limit
// stays far above it, so a trickle ended by the total limit fails the test.
constexpr HttpLimits kTestLimits{10, 30, 3, kPackageLimits.max_bytes,
                                 kPackageLimits.low_speed_bytes};

std::string description(const std::string& url, const std::string& signature) {
    core::OrderedJson j = {
        {"version", "4.7.68"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    return j.dump();
}

using test::LogLines;

struct HttpsDownload : ::testing::Test {
    TempDir dir;
    fs::path docs, program;
    std::optional<Child> server;
    test::TestKey key;
    std::string package;

    void SetUp() override {
        const char* cert = std::getenv("QUILM_TEST_HTTPS_CERT");
        const char* cert_key = std::getenv("QUILM_TEST_HTTPS_KEY");
        if (!cert || !cert_key)
            GTEST_SKIP() << "needs private-https.sh (private network and mount namespaces)";
        docs = dir.path / "docs";
        fs::create_directories(docs / "slow");
        program = dir.path / "quilm";
        fs::create_directories(program);
        test::write_file(program / "quilm", "old");
        fs::permissions(program / "quilm", fs::perms(0755));
        test::write_file(program / std::string(kInstalledMarker), "");
        test::write_package(dir.path / "built.tar.gz", {test::file("./quilm", "new", 0755)});
        package = test::read_file(dir.path / "built.tar.gz");
        test::write_file(docs / "quilm.tar.gz", package);
        test::write_file(docs / "slow" / "quilm.tar.gz", package);
        test::write_file(docs / ".trickle", "/slow/quilm.tar.gz\n");
        test::write_file(docs / "bursts.tar.gz", std::string(64 * 1024, 'b'));
        test::write_file(docs / ".bursts", "/bursts.tar.gz\n");
        server.emplace(std::vector<std::string>{"python3",
                                                QUILM_SOURCE_DIR "/tests/updater/update_server.py",
                                                docs.string(), cert, cert_key,
                                                (dir.path / "requests.jsonl").string()},
                       std::chrono::milliseconds(0));
        auto ready = server->read_line(std::chrono::seconds(60));
        ASSERT_EQ(ready, "ready") << "the update server did not start within 60 s";
    }
    void offer(const std::string& url) {
        std::string signature =
            test::base64(key.sign(package, true, "quilm 4.7.68 linux-x86_64 quilm.tar.gz"));
        test::write_file(docs / "latest.json", description(url, signature));
    }
    Updater make() {
        return Updater({{kDescriptionUrl}, key.description_form(), "4.7.67", program},
                       https_transport(kTestLimits));
    }
};

std::uint64_t rid_of(const std::expected<core::OrderedJson, std::string>& offer) {
    return (*offer)["rid"].get<std::uint64_t>();
}

} // namespace

TEST_F(HttpsDownload, ATricklingPackageIsEndedByTheLowSpeedLimitAndOneAtSpeedInstalls) {
    Updater u = make();
    const std::string slow = "https://127.0.0.1/slow/quilm.tar.gz";
    offer(slow);
    auto trickling = u.check({});
    ASSERT_TRUE(trickling && trickling->is_object())
        << (trickling ? trickling->dump() : trickling.error());
    {
        LogLines log;
        auto got = u.download(rid_of(trickling), [](const core::OrderedJson&) {});
        ASSERT_FALSE(got);
        // libcurl's words: "Operation too slow. Less than 1024 bytes/sec transferred the
        // last 3 seconds".
        const std::string cause = slow + ": Operation too slow. Less than 1024 bytes/sec";
        EXPECT_EQ(got.error().rfind("Download failed: " + cause, 0), 0u) << got.error();
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind("[update] 4.7.68 not downloaded: " + cause, 0), 0u)
            << log.lines[0];
    }
    offer("https://127.0.0.1/quilm.tar.gz");
    auto fast = u.check({});
    ASSERT_TRUE(fast && fast->is_object());
    auto got = u.download(rid_of(fast), [](const core::OrderedJson&) {});
    ASSERT_TRUE(got) << got.error();
    auto installed = u.install(rid_of(fast));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(program / "quilm"), "new");
}

TEST_F(HttpsDownload, BurstsThatAverageTooLittleAreEndedByTheLowSpeedLimit) {
    // 6 KiB every 12 s: each burst lifts the speed over the last few seconds past 1 KiB a
    // second, yet no 20 s bring 20 KiB. The total limit is far above the 20 s, so a
    // download ended by it, or by the server's end, fails the test.
    constexpr HttpLimits kLimits{10, 90, 20, kPackageLimits.max_bytes,
                                 kPackageLimits.low_speed_bytes};
    Updater u({{kDescriptionUrl}, key.description_form(), "4.7.67", program},
              https_transport(kLimits));
    const std::string url = "https://127.0.0.1/bursts.tar.gz";
    offer(url);
    auto bursty = u.check({});
    ASSERT_TRUE(bursty && bursty->is_object()) << (bursty ? bursty->dump() : bursty.error());
    LogLines log;
    auto got = u.download(rid_of(bursty), [](const core::OrderedJson&) {});
    ASSERT_FALSE(got);
    const std::string cause =
        url + ": Operation too slow. Less than 1024 bytes/sec transferred the last 20 seconds";
    EXPECT_EQ(got.error(), "Download failed: " + cause);
    EXPECT_EQ(log.lines, std::vector<std::string>{"[update] 4.7.68 not downloaded: " + cause});
    EXPECT_EQ(test::read_file(program / "quilm"), "old");
}
