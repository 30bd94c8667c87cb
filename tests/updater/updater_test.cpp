// The update service's logic over a fake network: the endpoints in order, the version
// decision, the events of a download and the signature check before anything is
// installed.
#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <fmt/ranges.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "core/log.hpp"

#include "signing.hpp"
#include "tests/support/as_other_user.hpp"
#include "tests/support/temp_dir.hpp"
#include "update_log.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;
namespace fs = std::filesystem;

namespace {

// Called as std::filesystem::remove removes a file, before it is gone.
std::function<void(const fs::path&)> on_remove;

} // namespace

// std::filesystem::remove calls the C library's remove(); this one lets a test act at the
// moment a file is about to go.
extern "C" int remove(const char* path) noexcept {
    using Remove = int (*)(const char*);
    // Looked up once, on the first call: RTLD_NEXT finds the next `remove` after this one in the
    // search order, which is the C library's, so every removal still really happens.
    static Remove real = reinterpret_cast<Remove>(::dlsym(RTLD_NEXT, "remove"));
    // std::exchange leaves on_remove empty while the hook runs, so a file the hook itself removes,
    // for example during a download it starts, calls the real remove without entering the hook
    // again; the hook is put back afterwards for the next removal.
    if (auto hook = std::exchange(on_remove, nullptr)) {
        hook(path);
        on_remove = std::move(hook);
    }
    // The hook has already run, so it acts while the file is still there.
    return real(path);
}

namespace {

// Every Updater that make() builds asks kFirst first and kSecond only when kFirst gives no valid
// description; each description points its one platform at kPackageUrl.
constexpr const char* kFirst = "https://updates.test/update/latest.json";
constexpr const char* kSecond = "https://updates.test/latest.json";
constexpr const char* kPackageUrl = "https://updates.test/quilm.tar.gz";

// Stands in for the network: it answers text requests from `texts`, serves `package` for any
// download, and records what was asked so a test can check order and count.
struct FakeServer {
    std::map<std::string, std::string> texts; // URL -> body; absent: a failed request
    // The bytes every download writes, whatever URL is asked; tests swap it between downloads to
    // serve a different package.
    std::string package;
    // Every URL asked, by text requests and downloads alike, in call order; tests clear it to
    // count per case.
    std::vector<std::string> asked;
    // Headers of the latest text request only; download headers are not kept.
    Headers seen_headers;

    // The closures capture `this`, so this FakeServer must outlive the Transport and any Updater
    // using it; they read `texts` and `package` at call time, so changes a test makes later are
    // seen by later calls.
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
        t.download = [this](const std::string& url, const Headers&, int file,
                            const DownloadEvents& events) -> std::expected<void, std::string> {
            asked.push_back(url);
            // Reports the full length before any bytes, then one chunk per write; a 10,000-byte
            // package gives chunks of 4096, 4096 and 1808.
            events.started(package.size());
            for (std::size_t at = 0; at < package.size(); at += 4096) {
                std::size_t n = std::min<std::size_t>(4096, package.size() - at);
                // On a short write the download stops with an error, and no chunk is reported for
                // that piece.
                if (::write(file, package.data() + at, n) != static_cast<ssize_t>(n))
                    return std::unexpected(url + ": cannot write the download");
                events.chunk(n);
            }
            return {};
        };
        return t;
    }
};

// Builds a release description with one linux-x86_64 entry; OrderedJson keeps the keys in this
// order, and dump() gives compact text whose last character is the closing brace of the outer
// object.
std::string description(const std::string& version, const std::string& signature) {
    core::OrderedJson j = {
        {"version", version},
        {"notes", "notes"},
        {"pub_date", "2026-12-15T08:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", kPackageUrl}, {"signature", signature}}}}}};
    return j.dump();
}

// Each test gets a fresh temporary folder, signing key, fake server and program folder holding
// "old".
struct UpdaterTest : ::testing::Test {
    TempDir dir;
    test::TestKey key;
    FakeServer server;
    fs::path program;

    void SetUp() override {
        // The offered package holds "new", so after an install the program's content shows which
        // package was installed.
        program = install_old(dir.path);
        server.package = package_of("new");
    }
    // A program folder "quilm" in `parent` as scripts/install leaves it, holding "old".
    static fs::path install_old(const fs::path& parent) {
        fs::path folder = parent / "quilm";
        fs::create_directories(folder);
        test::write_file(folder / "quilm", "old");
        fs::permissions(folder / "quilm", fs::perms(0755));
        // The marker file is what a check looks for before offering anything; without it no update
        // is offered.
        test::write_file(folder / std::string(kInstalledMarker), "");
        return folder;
    }
    // A package whose executable holds `content`.
    std::string package_of(const std::string& content) {
        // Every call writes the same built.tar.gz, so the bytes are read back and returned rather
        // than the path.
        fs::path built = dir.path / "built.tar.gz";
        test::write_package(built, {test::file("./quilm", content, 0755)});
        return test::read_file(built);
    }
    // The downloads beside the program folder, partial or verified.
    std::vector<std::string> download_files() const {
        // Collects names beginning "quilm.download" beside the program folder, which covers
        // partial ".part" files and finished downloads alike.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(program.parent_path()))
            if (entry.path().filename().string().starts_with("quilm.download"))
                names.push_back(entry.path().filename().string());
        return names;
    }
    Updater make() {
        // Endpoints in asking order, the public key in the form descriptions are checked with, the
        // running version 4.7.67 and the program folder; each call binds a new Updater to the same
        // server.
        UpdaterConfig c{{kFirst, kSecond}, key.description_form(), "4.7.67", program};
        return Updater(c, server.transport());
    }
    // Signed as scripts/package signs: the trusted comment names version, platform and file.
    std::string signature(const std::string& bytes, const std::string& version = "4.7.68") {
        // The default version matches what most tests offer, giving the trusted comment "quilm
        // 4.7.68 linux-x86_64 quilm.tar.gz".
        return signed_as(bytes, "quilm " + version + " linux-x86_64 quilm.tar.gz");
    }
    std::string signed_as(const std::string& bytes, const std::string& comment) {
        // The `true` form is the one accepted; the "legacy form" case signs with `false` and is
        // refused.
        return test::base64(key.sign(bytes, true, comment));
    }
};

using test::LogLines;

// Dereferences without checking, so callers first assert that the offer holds an object.
std::uint64_t rid_of(const std::expected<core::OrderedJson, std::string>& offer) {
    return (*offer)["rid"].get<std::uint64_t>();
}

} // namespace

TEST_F(UpdaterTest, NewerReleaseFromTheSecondEndpointWhenTheFirstFails) {
    // Only kSecond has a description, so kFirst's 404 makes the check fall through to it.
    server.texts[kSecond] = description("4.7.68", signature(server.package));
    Updater u = make();
    auto offer = u.check({{"x-quilm-version", "4.7.67"}});
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(server.asked, (std::vector<std::string>{kFirst, kSecond}));
    // The headers given to check reach the text request unchanged.
    EXPECT_EQ(server.seen_headers, (Headers{{"x-quilm-version", "4.7.67"}}));
    EXPECT_EQ((*offer)["version"], "4.7.68");
    EXPECT_EQ((*offer)["currentVersion"], "4.7.67");
    EXPECT_EQ((*offer)["date"], "2026-12-15T08:00:00Z");
    EXPECT_EQ((*offer)["body"], "notes");
    EXPECT_EQ((*offer)["rawJson"]["version"], "4.7.68");

    // Started carries contentLength once; each Progress carries one chunkLength, and their sum
    // must equal that length.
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
    // Once installed, the downloaded package is gone from beside the program folder.
    EXPECT_EQ(download_files(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, SameOrOlderReleaseIsNoUpdate) {
    // Equal, older, and a pre-release of the running version, which ranks below 4.7.67 itself;
    // none is newer.
    for (const char* version : {"4.7.67", "4.7.60", "4.7.67-rc.1"}) {
        server.texts[kFirst] = description(version, signature(server.package));
        // Made inside the loop, so it holds only this check's lines and clears the observer when
        // the iteration ends.
        LogLines log;
        auto offer = make().check({});
        ASSERT_TRUE(offer) << offer.error();
        EXPECT_TRUE(offer->is_null()) << version;
        // The one line that says the check has ended with nothing to offer.
        EXPECT_EQ(log.lines,
                  (std::vector<std::string>{std::string("[update] no newer release: ") + kFirst +
                                            " offers " + version + ", and 4.7.67 runs"}));
    }
}

TEST_F(UpdaterTest, NoValidDescriptionAtEitherEndpoint) {
    // kFirst answers with something that is not JSON and kSecond is absent, so both are asked and
    // the check fails with one message.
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
        // Only the "other bytes" case gets as far as fetching the package, since the key, the form
        // and the garbage can be judged from the signature alone.
        bool downloaded; // refusals that need no package download none
    } cases[] = {
        {"other key", test::base64(stranger.sign(server.package, true)),
         "Signature verification failed: the package was signed with key", false},
        {"legacy form",
         test::base64(key.sign(server.package, false, "quilm 4.7.68 linux-x86_64 quilm.tar.gz")),
         "Signature verification failed: the package is signed in minisign's legacy form", false},
        {"other bytes", signature(server.package + "x"),
         "Signature verification failed: the package's signature does not match the package", true},
        {"garbage", test::base64("garbage"),
         "Signature verification failed: the package's signature is not a minisign signature",
         false},
    };
    for (const auto& c : cases) {
        server.texts[kFirst] = description("4.7.68", c.signature);
        // Cleared so each case counts its own package fetches.
        server.asked.clear();
        Updater u = make();
        auto offer = u.check({});
        ASSERT_TRUE(offer && offer->is_object()) << c.name;
        auto rid = (*offer)["rid"].get<std::uint64_t>();
        auto got = u.download(rid, [](const core::OrderedJson&) {});
        ASSERT_FALSE(got) << c.name;
        // rfind(prefix, 0) == 0 is a starts-with test; the error may say more after the prefix.
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
        // A refused download leaves nothing that install will accept.
        EXPECT_EQ(u.install(rid).error(), "the update has not been downloaded");
        EXPECT_EQ(test::read_file(program / "quilm"), "old") << c.name;
        EXPECT_EQ(download_files(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(std::count(server.asked.begin(), server.asked.end(), kPackageUrl),
                  c.downloaded ? 1 : 0)
            << c.name;
    }
}

TEST_F(UpdaterTest, UnknownResourceId) {
    Updater u = make();
    // A fresh Updater has issued no ids, so 7 is unknown to both calls.
    EXPECT_EQ(u.download(7, [](const core::OrderedJson&) {}).error(), "resource id 7 is invalid");
    EXPECT_EQ(u.install(7).error(), "resource id 7 is invalid");
}

TEST_F(UpdaterTest, PackageSignedForAnotherReleaseIsRefusedBeforeItIsUnpacked) {
    // Whoever answers for an endpoint can put any version over a package that was once
    // signed; the signed comment says which release the package is.
    struct Case {
        const char* name;
        const char* offered;
        std::string comment;
        const char* error;
    } cases[] = {
        {"older package offered as newer", "4.7.99", "quilm 4.7.60 linux-x86_64 quilm.tar.gz",
         "Signature verification failed: the package is signed as \"quilm 4.7.60 linux-x86_64 "
         "quilm.tar.gz\", but \"quilm 4.7.99 linux-x86_64 quilm.tar.gz\" was offered"},
        {"minisign's own comment", "4.7.68", "timestamp:1765785600\tfile:quilm.tar.gz",
         "Signature verification failed: the package is signed as \"timestamp:1765785600\tfile:"
         "quilm.tar.gz\", but \"quilm 4.7.68 linux-x86_64 quilm.tar.gz\" was offered"},
        {"another platform's package", "4.7.68", "quilm 4.7.68 windows-x86_64 quilm.tar.gz",
         "Signature verification failed: the package is signed as \"quilm 4.7.68 windows-x86_64"},
        {"another file", "4.7.68", "quilm 4.7.68 linux-x86_64 quilm-4.7.68.tar.gz",
         "Signature verification failed: the package is signed as \"quilm 4.7.68 linux-x86_64 "
         "quilm-4.7.68.tar.gz\""},
    };
    // Each case offers c.offered with a valid signature whose trusted comment names something
    // else, so only the comment can reveal the mismatch.
    for (const auto& c : cases) {
        LogLines log;
        server.texts[kFirst] = description(c.offered, signed_as(server.package, c.comment));
        Updater u = make();
        auto offer = u.check({});
        ASSERT_TRUE(offer && offer->is_object()) << c.name;
        auto got = u.download(rid_of(offer), [](const core::OrderedJson&) {});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
        EXPECT_EQ(u.install(rid_of(offer)).error(), "the update has not been downloaded");
        EXPECT_EQ(test::read_file(program / "quilm"), "old") << c.name;
        EXPECT_EQ(download_files(), std::vector<std::string>{}) << c.name;
        // No quilm.staging folder appears, so the refusal came before anything was unpacked.
        EXPECT_FALSE(fs::exists(dir.path / "quilm.staging")) << c.name;
        // Exactly one line, naming the offered version and starting the refusal text.
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.lines[0].rfind(std::string("[update] ") + c.offered +
                                         " refused: the package "
                                         "is signed as",
                                     0),
                  0u)
            << log.lines[0];
    }
}

TEST_F(UpdaterTest, DeepDescriptionIsInvalidAndTheNextEndpointIsAsked) {
    // 100,000 nested arrays in a key nobody reads: a recursive copy or write of it would
    // overflow the thread's stack.
    std::string deep = description("4.7.68", signature(server.package));
    // Drops the outer closing brace so one more member can be appended; the closing brace is added
    // back at the end.
    deep.pop_back();
    // 100,000 '[' then 100,000 ']' is well-formed JSON, so the description is refused for its
    // depth alone.
    deep += R"(, "extra": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    server.texts[kFirst] = deep;
    server.texts[kSecond] = description("4.7.68", signature(server.package));
    LogLines log;
    auto offer = make().check({});
    ASSERT_TRUE(offer && offer->is_object());
    // The offer lacks "extra", so it came from kSecond after kFirst was logged and skipped.
    EXPECT_FALSE((*offer)["rawJson"].contains("extra")); // the second endpoint's
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{std::string("[update] ") + kFirst +
                                        ": the release description nests deeper than 64 levels"}));
}

TEST_F(UpdaterTest, ABuildFolderIsNotOffered) {
    // Without the marker the folder counts as not installed by scripts/install.
    fs::remove(program / std::string(kInstalledMarker));
    server.texts[kFirst] = description("4.7.68", signature(server.package));
    LogLines log;
    auto offer = make().check({});
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_TRUE(offer->is_null());
    // Refused before any endpoint is asked.
    EXPECT_TRUE(server.asked.empty());
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[update] no update is offered: " + program.string() +
                             " was not installed by scripts/install, so it is not replaced"}));
}

TEST_F(UpdaterTest, AFailedOrThrowingDownloadFreesTheUpdaterAndIsLogged) {
    server.texts[kFirst] = description("4.7.68", signature(server.package));
    Updater u = make();
    auto offer = u.check({});
    ASSERT_TRUE(offer && offer->is_object());
    {
        // A channel whose page went away, for example.
        LogLines log;
        // The callback throws on the first event; the exception leaves download() and no partial
        // file is left behind.
        EXPECT_THROW(u.download(rid_of(offer),
                                [](const core::OrderedJson&) {
                                    throw std::runtime_error("the page is gone");
                                }),
                     std::runtime_error);
        EXPECT_EQ(download_files(), std::vector<std::string>{});
    }
    // A copy of the server's transport, so text requests still get the description and only the
    // download fails.
    Transport failing = server.transport();
    failing.download = [](const std::string& url, const Headers&, int,
                          const DownloadEvents&) -> std::expected<void, std::string> {
        return std::unexpected(url + ": The requested URL returned error: 404");
    };
    // A single endpoint is enough for the check to succeed.
    UpdaterConfig c{{kFirst}, key.description_form(), "4.7.67", program};
    Updater broken(c, failing);
    auto broken_offer = broken.check({});
    ASSERT_TRUE(broken_offer && broken_offer->is_object());
    {
        LogLines log;
        auto got = broken.download(rid_of(broken_offer), [](const core::OrderedJson&) {});
        ASSERT_FALSE(got);
        // The transport's message is passed on behind "Download failed: ", and the same text is
        // logged with the version.
        EXPECT_EQ(got.error(), std::string("Download failed: ") + kPackageUrl +
                                   ": The requested URL returned error: 404");
        EXPECT_EQ(log.lines, (std::vector<std::string>{std::string("[update] 4.7.68 not "
                                                                   "downloaded: ") +
                                                       kPackageUrl +
                                                       ": The requested URL returned error: 404"}));
    }
    // The updater that threw is free again: the same offer downloads and installs.
    auto got = u.download(rid_of(offer), [](const core::OrderedJson&) {});
    ASSERT_TRUE(got) << got.error();
    auto installed = u.install(rid_of(offer));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(program / "quilm"), "new");
}

// Whatever the second download does, install(A) must install the package verified for A, never a
// package served later.
TEST_F(UpdaterTest, EachOfferInstallsThePackageVerifiedForIt) {
    // After offer A is verified, a second download, refused or verified, of A again or of
    // another offer B.
    std::string other = package_of("other");
    struct Case {
        const char* name;
        bool same_offer;
        // `served` differs from A's package in every case, so installing it would show as "other"
        // rather than "new".
        std::string served;       // the package the server has for the second download
        std::string signed_bytes; // what the second offer's signature is for
        bool refused;
    } cases[] = {
        {"A again, refused", true, other, server.package, true},
        {"B, refused", false, other, server.package, true},
        {"B, verified", false, other, other, false},
    };
    // The first package, holding "new", which every case offers and verifies as A.
    std::string first = server.package;
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own program folder, so one case's install does not affect the next,
        // and download_files looks in the new folder.
        program = install_old(dir.path / std::to_string(n++));
        // Reset because the previous case left the server serving `other`.
        server.package = first;
        server.texts[kFirst] = description("4.7.68", signature(first));
        {
            Updater u = make();
            auto a = u.check({});
            ASSERT_TRUE(a && a->is_object()) << c.name;
            auto got = u.download(rid_of(a), [](const core::OrderedJson&) {});
            ASSERT_TRUE(got) << c.name << ": " << got.error();

            server.package = c.served;
            // When `signed_bytes` is the first package but the server serves `other`, the
            // signature cannot match, so that download is refused.
            server.texts[kFirst] = description("4.7.68", signature(c.signed_bytes));
            // With same_offer the second download reuses A's id; otherwise a fresh check makes
            // offer B.
            std::uint64_t second = rid_of(a);
            if (!c.same_offer) {
                auto b = u.check({});
                ASSERT_TRUE(b && b->is_object()) << c.name;
                second = rid_of(b);
            }
            got = u.download(second, [](const core::OrderedJson&) {});
            // `!got` is true exactly when the download failed, which must match `refused`.
            EXPECT_EQ(!got, c.refused) << c.name;

            auto installed = u.install(rid_of(a));
            ASSERT_TRUE(installed) << c.name << ": " << installed.error();
            EXPECT_EQ(test::read_file(program / "quilm"), "new") << c.name;
        }
        // A verified package nobody installed goes with the updater.
        EXPECT_EQ(download_files(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(UpdaterTest, InstallHoldsTheUpdaterBusyUntilThePackageIsRemoved) {
    server.texts[kFirst] = description("4.7.68", signature(server.package));
    Updater u = make();
    auto a = u.check({});
    // Two offers of the same release, so the second can be downloaded while the first installs.
    auto b = u.check({});
    ASSERT_TRUE(a && a->is_object() && b && b->is_object());
    ASSERT_TRUE(u.download(rid_of(a), [](const core::OrderedJson&) {}));
    // A download that starts as the installed package is removed.
    std::optional<std::expected<void, std::string>> meanwhile;
    // Fires only when a "quilm.download" file is being removed, which here happens during install;
    // `meanwhile` being unset guards that only the first such removal starts a download.
    on_remove = [&](const fs::path& path) {
        if (!meanwhile && path.filename().string().starts_with("quilm.download"))
            meanwhile = u.download(rid_of(b), [](const core::OrderedJson&) {});
    };
    auto installed = u.install(rid_of(a));
    // Cleared before the asserts so later removals do not call into the Updater.
    on_remove = nullptr;
    ASSERT_TRUE(installed) << installed.error();
    // If the install removed no download file the hook never ran and `meanwhile` stays empty.
    ASSERT_TRUE(meanwhile) << "the installed package was not removed";
    ASSERT_FALSE(*meanwhile) << "a download ran while the installed package was removed";
    // Install still counted as busy at the moment its package was being removed.
    EXPECT_EQ(meanwhile->error(), "an update is already being downloaded or installed");
    // Free again afterwards.
    EXPECT_TRUE(u.download(rid_of(b), [](const core::OrderedJson&) {}));
}

TEST_F(UpdaterTest, AnInstallIsNeverRolledBackOrReplacedWithinTheSession) {
    // Offers of 4.7.99 and of an older 4.7.80, both newer than the running 4.7.67 when they
    // are made and both signed as scripts/package signs them.
    std::string older = package_of("older");
    std::string newest = package_of("newest");
    // Points the server at `bytes` signed for `version`, checks, and returns the offer's id, or 0
    // when no offer was made, after the expectation has already failed.
    auto offer_of = [&](Updater& u, const std::string& version,
                        const std::string& bytes) -> std::uint64_t {
        server.package = bytes;
        server.texts[kFirst] = description(version, signature(bytes, version));
        auto offer = u.check({});
        EXPECT_TRUE(offer && offer->is_object()) << version;
        return offer && offer->is_object() ? rid_of(offer) : 0;
    };
    Updater u = make();
    // A is 4.7.99 serving the "new" package; B is the older 4.7.80; both are downloaded and
    // verified before either is installed.
    std::uint64_t a = offer_of(u, "4.7.99", server.package);
    ASSERT_TRUE(u.download(a, [](const core::OrderedJson&) {}));
    std::uint64_t b = offer_of(u, "4.7.80", older);
    ASSERT_TRUE(u.download(b, [](const core::OrderedJson&) {}));
    ASSERT_TRUE(u.install(a));
    EXPECT_EQ(test::read_file(program / "quilm"), "new");
    const fs::path previous = dir.path / "quilm.previous";
    // Installing moved the running program aside into quilm.previous.
    EXPECT_EQ(test::read_file(previous / "quilm"), "old");

    // A release is judged against 4.7.99 now.
    {
        // 4.7.80 is newer than the running 4.7.67 but not than the installed 4.7.99, so no offer
        // is made.
        server.texts[kFirst] = description("4.7.80", signature(older, "4.7.80"));
        LogLines log;
        auto offer = u.check({});
        ASSERT_TRUE(offer) << offer.error();
        EXPECT_TRUE(offer->is_null());
        EXPECT_EQ(log.lines,
                  (std::vector<std::string>{std::string("[update] no newer release: ") + kFirst +
                                            " offers 4.7.80, and 4.7.99 is installed"}));
    }
    // Neither the older package verified before nor a newer one replaces what runs, kept in
    // quilm.previous until the restart.
    std::uint64_t c = offer_of(u, "4.8.0", newest);
    ASSERT_TRUE(u.download(c, [](const core::OrderedJson&) {}));
    // Both the earlier verified B and the newer C are refused, each with one log line, and neither
    // program copy changes.
    for (std::uint64_t rid : {b, c}) {
        LogLines log;
        auto installed = u.install(rid);
        ASSERT_FALSE(installed) << rid;
        EXPECT_EQ(installed.error(), "Install failed: 4.7.99 is installed already and starts "
                                     "when Quilm restarts; until then " +
                                         previous.string() +
                                         " holds the running program, which is not replaced");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_TRUE(log.lines[0].starts_with("[update] ")) << log.lines[0];
        EXPECT_EQ(test::read_file(program / "quilm"), "new");
        EXPECT_EQ(test::read_file(previous / "quilm"), "old");
    }
}

TEST_F(UpdaterTest, DownloadsAnEarlierRunLeftAreRemovedAtTheFirstCheck) {
    const fs::path parent = program.parent_path();
    const fs::path outside = dir.path / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "target", "kept");
    // Names of the form left by downloads, one partial and one finished; both are removed at the
    // first check.
    for (const char* name : {"quilm.download-14.part", "quilm.download-3"})
        test::write_file(parent / name, std::string(4096, 'x'));
    // Other names, a link and a folder stay as they are.
    const std::vector<std::string> kept = {"other.download-1",      "quilm.download-.part",
                                           "quilm.download-2x",     "quilm.download-1.partial",
                                           "quilm.download-7.part", "quilm.download-9"};
    // Only the first four are plain files; the link and the folder are made next.
    for (const auto& name : std::vector<std::string>(kept.begin(), kept.begin() + 4))
        test::write_file(parent / name, "kept");
    fs::create_symlink(outside / "target", parent / "quilm.download-7.part");
    fs::create_directory(parent / "quilm.download-9");
    server.texts[kFirst] = description("4.7.68", signature(server.package));
    Updater u = make();
    {
        LogLines log;
        auto offer = u.check({});
        ASSERT_TRUE(offer && offer->is_object());
        // Sorted because the removal order depends on the directory listing.
        std::vector<std::string> removed = log.lines;
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, (std::vector<std::string>{
                               "[update] removed " + (parent / "quilm.download-14.part").string() +
                                   ", left by an earlier run",
                               "[update] removed " + (parent / "quilm.download-3").string() +
                                   ", left by an earlier run"}));
        // This run's own verified download is kept through later checks.
        ASSERT_TRUE(u.download(rid_of(offer), [](const core::OrderedJson&) {}));
        // A later check does not remove this run's own verified download, so install still
        // succeeds.
        ASSERT_TRUE(u.check({}));
        ASSERT_TRUE(u.install(rid_of(offer)));
        EXPECT_EQ(test::read_file(program / "quilm"), "new");
    }
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(parent / name))) << name;
    EXPECT_TRUE(fs::is_symlink(parent / "quilm.download-7.part"));
    // The link's target is untouched, so the link was not followed.
    EXPECT_EQ(test::read_file(outside / "target"), "kept");
    EXPECT_FALSE(fs::exists(parent / "quilm.download-14.part"));
    EXPECT_FALSE(fs::exists(parent / "quilm.download-3"));
}

TEST_F(UpdaterTest, WhatIsAtTheDownloadsNameIsNeverWrittenThrough) {
    // A link or a file at the name the first offer's download is written to.
    const fs::path outside = dir.path / "outside";
    // `outside` is a file here, the target a planted link would point at.
    test::write_file(outside, "the user's own file");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::function<bool(const fs::path&)> still_there;
    } cases[] = {
        {"a link", [&](const fs::path& at) { fs::create_symlink(outside, at); },
         [](const fs::path& at) { return fs::is_symlink(at); }},
        {"a file", [](const fs::path& at) { test::write_file(at, "planted"); },
         [](const fs::path& at) { return test::read_file(at) == "planted"; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        program = install_old(dir.path / std::to_string(n++));
        // The first offer's id is 1, as asserted below, so its download is written to this name.
        const fs::path part = program.parent_path() / "quilm.download-1.part";
        server.texts[kFirst] = description("4.7.68", signature(server.package));
        server.asked.clear();
        Updater u = make();
        auto offer = u.check({});
        ASSERT_TRUE(offer && offer->is_object()) << c.name;
        ASSERT_EQ(rid_of(offer), 1u);
        // Planted after the check, so the check's cleanup of earlier downloads does not remove it.
        c.plant(part);
        LogLines log;
        auto got = u.download(rid_of(offer), [](const core::OrderedJson&) {});
        ASSERT_FALSE(got) << c.name;
        // The download refuses a name that already exists instead of opening what is there.
        const std::string error = "cannot create " + part.string() + ": File exists";
        EXPECT_EQ(got.error(), "Download failed: " + error) << c.name;
        EXPECT_EQ(log.lines, std::vector<std::string>{"[update] 4.7.68 not downloaded: " + error});
        // The package is never fetched, so the refusal comes before any network request.
        EXPECT_EQ(std::count(server.asked.begin(), server.asked.end(), kPackageUrl), 0) << c.name;
        EXPECT_EQ(test::read_file(outside), "the user's own file") << c.name;
        EXPECT_TRUE(c.still_there(part)) << c.name;
        EXPECT_EQ(u.install(rid_of(offer)).error(), "the update has not been downloaded");
        EXPECT_EQ(test::read_file(program / "quilm"), "old") << c.name;
    }
}

// A program folder in a folder that another user owns or that others may write: no
// update is offered, and nothing is installed, made or removed there, also when the
// program's own user (not root) runs the updater. A folder of root's or the user's own
// is updated as before.
TEST_F(UpdaterTest, AProgramInAFolderOthersCanChangeIsNeverUpdated) {
    // Changing owners and running as another user needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root";
    // Two uids used only in this test: the program's user and another user.
    constexpr uid_t kUser = 64200, kOther = 64201;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* why; // empty: offered
    } cases[] = {
        {"open to all", 0777, kUser, "may be written by other users (mode 0777)"},
        {"open to all, sticky", 01777, 0, "may be written by other users (mode 1777)"},
        {"its group may write", 0775, kUser, "may be written by other users (mode 0775)"},
        {"another user's", 0755, kOther, "belongs to uid 64201"},
        {"root's", 0755, 0, ""},
        {"the user's own", 0700, kUser, ""},
    };
    server.texts[kFirst] = description("4.7.68", signature(server.package));
    // Opened once as root, before the folders' modes change, and handed to install_package
    // directly.
    test::write_file(dir.path / "package.tar.gz", server.package);
    core::Fd package = test::open_package(dir.path / "package.tar.gz");
    ::chmod(dir.path.c_str(), 0711);
    int n = 0;
    for (const auto& c : cases) {
        const fs::path parent = dir.path / std::to_string(n++);
        program = install_old(parent);
        const fs::path previous = parent / "quilm.previous";
        fs::create_directory(previous);
        test::write_file(previous / "quilm", "replaced");
        // Everything is first kUser's; lchown changes a link itself, not its target.
        for (const auto& entry : fs::recursive_directory_iterator(parent))
            ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
        // Only the parent then gets the case's owner and mode.
        ASSERT_EQ(::chown(parent.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        // The checks run inside the lambda as kUser and come back as text; an empty string means
        // every check held.
        EXPECT_EQ(test::report_as_user(
                      kUser,
                      [&]() -> std::string {
                          LogLines log;
                          auto offer = make().check({});
                          if (!offer)
                              return "the check failed: " + offer.error();
                          // For the cases where an update is offered, only the offer is checked,
                          // so nothing is installed or removed for them.
                          if (!*c.why)
                              return offer->is_object() ? "" : "no update was offered";
                          const std::string why = parent.string() + " " + c.why;
                          const std::string refusal =
                              why + ", so " + program.string() + " is not replaced";
                          std::string wrong;
                          // A refused case makes no offer and asks no endpoint.
                          if (!offer->is_null() || !server.asked.empty())
                              wrong += "an update was offered; ";
                          if (log.lines !=
                              std::vector<std::string>{"[update] no update is offered: " + refusal})
                              wrong += "the log: " + fmt::format("{}", log.lines) + "; ";
                          // Installing directly, without a check, must be refused with the same
                          // reason the check gave.
                          auto installed = install_package(package.get(), program);
                          if (installed || installed.error() != refusal)
                              wrong +=
                                  "the install: " + (installed ? "done" : installed.error()) + "; ";
                          log.lines.clear();
                          // quilm.previous must not be removed either; one line gives the same
                          // reason.
                          remove_previous_program(program);
                          if (log.lines != std::vector<std::string>{"[update] cannot remove " +
                                                                    previous.string() + ": " + why})
                              wrong += "the removal: " + fmt::format("{}", log.lines) + "; ";
                          return wrong;
                      }),
                  "")
            << c.name;
        // After every case, offered or not, both copies keep their content and the folder holds
        // nothing new.
        EXPECT_EQ(test::read_file(program / "quilm"), "old") << c.name;
        EXPECT_EQ(test::read_file(previous / "quilm"), "replaced") << c.name;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(parent))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"quilm", "quilm.previous"})) << c.name;
    }
}
