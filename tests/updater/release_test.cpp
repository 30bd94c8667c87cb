/*
 * Tests reading a release description from JSON text with read_release, picking this platform's
 * package with package_for, and judging a signed comment against the offered release with
 * judge_signed_comment. read_release fills version_text, optional notes and pub_date, and keeps
 * the parsed document in raw. package_for looks up kPlatformKey in the platforms object and
 * answers an error text when the release has no entry for it. Most error texts are compared whole,
 * so changing a message means changing these cases.
 */
#include <gtest/gtest.h>

#include "updater/release.hpp"

using namespace quilm::updater;

TEST(Release, ReadsTheDescription) {
    auto r = read_release(R"({"version": "v4.7.68", "notes": "Faster start",
        "pub_date": "2026-12-15T08:00:00Z",
        "platforms": {"linux-x86_64": {"url": "https://example.com/q.tar.gz", "signature": "c2ln"},
                      "windows-x86_64": {"url": "https://example.com/q.zip", "signature": "eA=="}}})");
    ASSERT_TRUE(r) << r.error();
    // The leading v of "v4.7.68" is dropped in version_text.
    EXPECT_EQ(r->version_text, "4.7.68");
    EXPECT_EQ(r->notes, "Faster start");
    EXPECT_EQ(r->pub_date, "2026-12-15T08:00:00Z");
    // The expected URL below assumes kPlatformKey names linux-x86_64, as the error text in the
    // next test shows.
    auto p = package_for(*r, kPlatformKey);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->url, "https://example.com/q.tar.gz");
    EXPECT_EQ(p->signature, "c2ln");
    // raw keeps every platform entry, not only the one package_for picked.
    EXPECT_EQ(r->raw["platforms"].size(), 2u);
}

TEST(Release, NotesAndDateMayBeLeftOut) {
    // notes given as null reads the same as notes left out. An empty platforms object passes
    // read_release, and only package_for then reports that there is no package.
    auto r = read_release(R"({"version": "4.7.68", "notes": null, "platforms": {}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->notes);
    EXPECT_FALSE(r->pub_date);
    auto p = package_for(*r, kPlatformKey);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "the release 4.7.68 has no package for linux-x86_64");
}

TEST(Release, RefusesInvalidDescriptions) {
    // Each text must be refused with exactly this message. "4.7", with only two numbers, is not a
    // semantic version, and a plain http URL is refused for the platform entry.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"<html>Not found</html>", "the release description is not JSON"},
        {"[1]", "the release description is not a JSON object"},
        {R"({"platforms": {}})", "the release description has no \"version\""},
        {R"({"version": 4, "platforms": {}})", "\"version\" is not a text"},
        {R"({"version": "4.7", "platforms": {}})", "\"4.7\" is not a semantic version"},
        {R"({"version": "4.7.68"})", "the release description has no \"platforms\" object"},
        {R"({"version": "4.7.68", "notes": 3, "platforms": {}})", "\"notes\" is not a text"},
        {R"({"version": "4.7.68", "platforms": {"linux-x86_64": {"signature": "x"}}})",
         "platform \"linux-x86_64\" has no \"url\" text"},
        {R"({"version": "4.7.68", "platforms": {"linux-x86_64": {"url": "https://e/x"}}})",
         "platform \"linux-x86_64\" has no \"signature\" text"},
        {R"({"version": "4.7.68", "platforms": {"linux-x86_64": {"url": "http://e/x", "signature": "x"}}})",
         "platform \"linux-x86_64\": the URL is not https"},
    };
    for (const auto& c : cases) {
        auto r = read_release(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Release, NestingIsBoundedBeforeTheDescriptionIsRead) {
    // The description object is the first level.
    auto nested = [](int levels) {
        // With levels n, the extra value is n − 1 nested arrays inside the top object, so
        // nested(64) is one object and 63 arrays: exactly 64 levels.
        return R"({"version": "4.7.68", "platforms": {}, "extra": )" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(read_release(nested(64)));
    // 65 is one level past the bound and 100000 is far past it; both get the same message.
    for (int levels : {65, 100000}) {
        auto r = read_release(nested(levels));
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(r.error(), "the release description nests deeper than 64 levels");
    }
    // Deep and unfinished: refused for its depth all the same.
    auto r = read_release(R"({"version": "4.7.68", "x": )" + std::string(200000, '['));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the release description nests deeper than 64 levels");
}

TEST(Release, OnlyThisPlatformsEntryIsJudged) {
    // The other platforms' entries are broken in turn (plain http, no signature, not an object)
    // without refusing the release, since only kPlatformKey's entry is judged.
    auto r = read_release(R"({"version": "4.7.68", "platforms": {
        "darwin-aarch64": {"url": "http://example.com/q.dmg", "signature": "eA=="},
        "windows-x86_64": {"url": "https://example.com/q.zip"},
        "freebsd-x86_64": 7,
        "linux-x86_64": {"url": "https://example.com/q.tar.gz", "signature": "c2ln"}}})");
    ASSERT_TRUE(r) << r.error();
    auto p = package_for(*r, kPlatformKey);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->url, "https://example.com/q.tar.gz");
    EXPECT_EQ(r->raw["platforms"].size(), 4u);
    // The same https rule refuses the whole release when it is this platform's own entry that
    // breaks it.
    auto bad_own = read_release(R"({"version": "4.7.68", "platforms": {
        "windows-x86_64": {"url": "https://example.com/q.zip", "signature": "eA=="},
        "linux-x86_64": {"url": "http://example.com/q.tar.gz", "signature": "c2ln"}}})");
    ASSERT_FALSE(bad_own);
    EXPECT_EQ(bad_own.error(), "platform \"linux-x86_64\": the URL is not https");
}

TEST(Release, SignedCommentMustNameTheOfferedReleaseAndANewerVersion) {
    auto release = read_release(R"({"version": "v4.7.68", "platforms": {"linux-x86_64":
        {"url": "https://e.test/dl/quilm-4.7.68-linux-x86_64.tar.gz?from=mirror", "signature": "x"}}})");
    ASSERT_TRUE(release) << release.error();
    auto package = package_for(*release, kPlatformKey);
    ASSERT_TRUE(package);
    // The file name is the URL's last path segment with the ?from=mirror query left out, joined
    // after the product name, version and platform key.
    EXPECT_EQ(package_comment("4.7.68", kPlatformKey, package->url),
              "quilm 4.7.68 linux-x86_64 quilm-4.7.68-linux-x86_64.tar.gz");
    const std::string good = "quilm 4.7.68 linux-x86_64 quilm-4.7.68-linux-x86_64.tar.gz";
    // The version must be strictly newer than the running one, so 4.7.67 holds while 4.7.68 and
    // 4.8.0 are refused. Any other difference from the expected comment, even a trailing space or
    // a leading v, fails the match.
    struct Case {
        std::string comment;
        const char* running;
        const char* error; // empty: holds
    } cases[] = {
        {good, "4.7.67", ""},
        {good, "4.7.68",
         "the package is signed as version 4.7.68, which is not newer than the "
         "running version 4.7.68"},
        {good, "4.8.0",
         "the package is signed as version 4.7.68, which is not newer than the "
         "running version 4.8.0"},
        {"quilm 4.7.60 linux-x86_64 quilm-4.7.68-linux-x86_64.tar.gz", "4.7.67",
         "the package is signed as \"quilm 4.7.60 linux-x86_64 quilm-4.7.68-linux-x86_64.tar.gz\", "
         "but \"quilm 4.7.68 linux-x86_64 quilm-4.7.68-linux-x86_64.tar.gz\" was offered"},
        {good + " ", "4.7.67", "the package is signed as"},
        {"quilm v4.7.68 linux-x86_64 quilm-4.7.68-linux-x86_64.tar.gz", "4.7.67",
         "the package is signed as"},
        {"", "4.7.67", "the package is signed as \"\""},
    };
    for (const auto& c : cases) {
        // The running version text is assumed to parse; the dereference would otherwise be on an
        // empty result.
        auto judged = judge_signed_comment(c.comment, *release, *package,
                                           *quilm::core::parse_version(c.running));
        if (!*c.error) {
            EXPECT_TRUE(judged) << c.comment << ": " << judged.error();
            continue;
        }
        ASSERT_FALSE(judged) << c.comment << " " << c.running;
        // rfind from position 0 checks that the error begins with the expected text.
        EXPECT_EQ(judged.error().rfind(c.error, 0), 0u) << judged.error();
    }
}
