#include <gtest/gtest.h>

#include "core/utf8.hpp"

using namespace quilm::core;

TEST(Utf8, SplitsOnEveryKindOfUnicodeWhiteSpace) {
    // Tab, line feed, no-break space, ideographic space, narrow no-break space.
    auto words = split_whitespace("\tone\ntwo\u00a0three\u3000four\u202f  ");
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "one");
    EXPECT_EQ(words[3], "four");
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    // A zero-width space is no white space.
    EXPECT_EQ(split_whitespace("a\u200bb").size(), 1u);
}

TEST(Utf8, TrimsBothEndsOnly) {
    EXPECT_EQ(trim_whitespace("\u2003 a  b \u00a0"), "a  b");
    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(trim_whitespace("é"), "é");
}

TEST(Utf8, CharBoundaries) {
    std::string s = "aé"; // é is two bytes
    EXPECT_TRUE(is_char_boundary(s, 1));
    EXPECT_FALSE(is_char_boundary(s, 2));
    EXPECT_TRUE(is_char_boundary(s, 3));
}
