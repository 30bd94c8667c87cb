#include <gtest/gtest.h>

#include "manifest/glob.hpp"

using quilm::manifest::GlobPattern;

TEST(Glob, MatchesTheWholeText) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "xmain", false},
        {"main", "", false},
        {"record-button", "record-button", true},
        {"mailto:*", "mailto:someone@example.com", true},
        {"mailto:*", "mailto:", true},
        {"mailto:*", "mailto:a/b", false},
        {"https://**", "https://example.com/a/b?c=d#e", true},
        {"https://**", "xhttps://example.com", false},
        {"https://**", " https://example.com", false},
        {"https://**", "http://example.com", false},
        {"/data/**", "/data", true},
        {"/data/**", "/data/a/b", true},
        {"/data/**", "/database", false},
        {"/data/**", "/data-x/a", false},
        {"/a/**/b", "/a/b", true},
        {"/a/**/b", "/a/x/y/b", true},
        {"/a/**/b", "/a/xb", false},
        {"/a/*", "/a/x", true},
        {"/a/*", "/a/x/y", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"[ab]x", "bx", true},
        {"[!ab]x", "bx", false},
        {"[a-c]x", "cx", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"/x\\[1\\]/**", "/x[1]/f", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GlobPattern::parse(c.pattern).matches(c.text), c.match)
            << c.pattern << " against " << c.text;
}

TEST(Glob, RejectsPatternsThatDoNotParse) {
    // An unclosed class and a trailing backslash both make parse throw.
    EXPECT_THROW(GlobPattern::parse("[abc"), std::invalid_argument);
    EXPECT_THROW(GlobPattern::parse("abc\\"), std::invalid_argument);
}
