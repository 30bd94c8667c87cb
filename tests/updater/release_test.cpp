#include <gtest/gtest.h>

#include "updater/release.hpp"

using namespace quilm::updater;

TEST(Release, ReadsTheDescription) {
    auto r = read_release(R"({"version": "v4.7.68", "notes": "Faster start",
        "pub_date": "2026-12-15T08:00:00Z",
        "platforms": {"linux-x86_64": {"url": "https://example.com/q.tar.gz", "signature": "c2ln"},
                      "windows-x86_64": {"url": "https://example.com/q.zip", "signature": "eA=="}}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version_text, "4.7.68");
    EXPECT_EQ(r->notes, "Faster start");
    EXPECT_EQ(r->pub_date, "2026-12-15T08:00:00Z");
    auto p = package_for(*r, kPlatformKey);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->url, "https://example.com/q.tar.gz");
    EXPECT_EQ(p->signature, "c2ln");
    EXPECT_EQ(r->raw["platforms"].size(), 2u);
}

TEST(Release, NotesAndDateMayBeLeftOut) {
    auto r = read_release(R"({"version": "4.7.68", "notes": null, "platforms": {}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->notes);
    EXPECT_FALSE(r->pub_date);
    auto p = package_for(*r, kPlatformKey);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "the release 4.7.68 has no package for linux-x86_64");
}

TEST(Release, RefusesInvalidDescriptions) {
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
