// The update service's logic over a fake network: the endpoints in order, the version
// decision, the events of a download and the signature check before anything is
// installed.
#include <gtest/gtest.h>
#include <map>

#include "signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFirst = "https://updates.test/update/latest.json";
constexpr const char* kSecond = "https://updates.test/latest.json";
constexpr const char* kPackageUrl = "https://updates.test/quilm.tar.gz";

struct FakeServer {
    std::map<std::string, std::string> texts; // URL -> body; absent: a failed request
    std::string package;
    std::vector<std::string> asked;
    Headers seen_headers;

    Transport transport() {
        Transport t;
        t.get_text = [this](const std::string& url,
                            const Headers& headers) -> std::expected<std::string, std::string> {
            asked.push_back(url);
            seen_headers = headers;
            auto it = texts.find(url);
            if (it == texts.end())
                return std::unexpected(url + ": The requested URL returned error: 404");
            return it->second;
        };
        t.download = [this](const std::string& url, const Headers&, const fs::path& file,
                            const DownloadEvents& events) -> std::expected<void, std::string> {
            asked.push_back(url);
            events.started(package.size());
            std::ofstream out(file, std::ios::binary);
            for (std::size_t at = 0; at < package.size(); at += 4096) {
                std::size_t n = std::min<std::size_t>(4096, package.size() - at);
                out.write(package.data() + at, static_cast<std::streamsize>(n));
                events.chunk(n);
            }
            return {};
        };
        return t;
    }
};

std::string description(const std::string& version, const std::string& signature) {
    core::OrderedJson j = {
        {"version", version},
        {"notes", "notes"},
        {"pub_date", "2026-12-15T08:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", kPackageUrl}, {"signature", signature}}}}}};
    return j.dump();
}

struct UpdaterTest : ::testing::Test {
    TempDir dir;
    test::TestKey key;
    FakeServer server;
    fs::path program;

    void SetUp() override {
        program = dir.path / "quilm";
        fs::create_directories(program);
        test::write_file(program / "quilm", "old");
        fs::permissions(program / "quilm", fs::perms(0755));
        test::write_file(program / std::string(kInstalledMarker), "");
        fs::path built = dir.path / "built.tar.gz";
        test::write_package(built, {test::file("./quilm", "new", 0755)});
        server.package = test::read_file(built);
    }
    Updater make() {
        UpdaterConfig c{{kFirst, kSecond}, key.description_form(), "4.7.67", program};
        return Updater(c, server.transport());
    }
    std::string signature(const std::string& bytes) { return test::base64(key.sign(bytes, true)); }
};

} // namespace

TEST_F(UpdaterTest, NewerReleaseFromTheSecondEndpointWhenTheFirstFails) {
    server.texts[kSecond] = description("4.7.68", signature(server.package));
    Updater u = make();
    auto offer = u.check({{"x-quilm-version", "4.7.67"}});
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(server.asked, (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_EQ(server.seen_headers, (Headers{{"x-quilm-version", "4.7.67"}}));
    EXPECT_EQ((*offer)["version"], "4.7.68");
    EXPECT_EQ((*offer)["currentVersion"], "4.7.67");
    EXPECT_EQ((*offer)["date"], "2026-12-15T08:00:00Z");
    EXPECT_EQ((*offer)["body"], "notes");
    EXPECT_EQ((*offer)["rawJson"]["version"], "4.7.68");

    std::vector<std::string> events;
    std::uint64_t total = 0, sum = 0;
    auto got = u.download((*offer)["rid"].get<std::uint64_t>(), [&](const core::OrderedJson& m) {
        events.push_back(m["event"]);
        if (m["event"] == "Started")
            total = m["data"]["contentLength"];
        if (m["event"] == "Progress")
            sum += m["data"]["chunkLength"].get<std::uint64_t>();
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events.back(), "Finished");
    EXPECT_EQ(total, server.package.size());
    EXPECT_EQ(sum, server.package.size());
    auto installed = u.install((*offer)["rid"].get<std::uint64_t>());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(program / "quilm"), "new");
    EXPECT_FALSE(fs::exists(dir.path / "quilm.download"));
}

TEST_F(UpdaterTest, SameOrOlderReleaseIsNoUpdate) {
    for (const char* version : {"4.7.67", "4.7.60", "4.7.67-rc.1"}) {
        server.texts[kFirst] = description(version, signature(server.package));
        auto offer = make().check({});
        ASSERT_TRUE(offer) << offer.error();
        EXPECT_TRUE(offer->is_null()) << version;
    }
}

TEST_F(UpdaterTest, NoValidDescriptionAtEitherEndpoint) {
    server.texts[kFirst] = "<html>Bad gateway</html>";
    auto offer = make().check({});
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), "Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(server.asked.size(), 2u);
}

TEST_F(UpdaterTest, BadSignatureInstallsNothing) {
    test::TestKey stranger;
    struct Case {
        const char* name;
        std::string signature;
        const char* error;
    } cases[] = {
        {"other key", test::base64(stranger.sign(server.package, true)),
         "Signature verification failed: the package was signed with key"},
        {"other bytes", signature(server.package + "x"),
         "Signature verification failed: the package's signature does not match the package"},
        {"garbage", test::base64("garbage"),
         "Signature verification failed: the package's signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        server.texts[kFirst] = description("4.7.68", c.signature);
        Updater u = make();
        auto offer = u.check({});
        ASSERT_TRUE(offer && offer->is_object()) << c.name;
        auto rid = (*offer)["rid"].get<std::uint64_t>();
        auto got = u.download(rid, [](const core::OrderedJson&) {});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
        EXPECT_EQ(u.install(rid).error(), "the update has not been downloaded");
        EXPECT_EQ(test::read_file(program / "quilm"), "old") << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "quilm.download")) << c.name;
    }
}

TEST_F(UpdaterTest, UnknownResourceId) {
    Updater u = make();
    EXPECT_EQ(u.download(7, [](const core::OrderedJson&) {}).error(), "resource id 7 is invalid");
    EXPECT_EQ(u.install(7).error(), "resource id 7 is invalid");
}
