/*
 * Checks parse_version and compare_versions against semantic-versioning order, the strings
 * parse_version must refuse, and that text() writes a parsed version back without its leading v.
 */
#include <gtest/gtest.h>

#include "core/semver.hpp"

using namespace quilm::core;

namespace {

// Parses both strings and reduces the sign of compare_versions to -1, 0 or 1, so each case can
// state an exact expected order; EXPECT_TRUE reports which pair failed to parse.
int order(const char* a, const char* b) {
    auto x = parse_version(a), y = parse_version(b);
    EXPECT_TRUE(x && y) << a << " " << b;
    auto c = compare_versions(*x, *y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

TEST(Version, OrderFollowsSemanticVersioning) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"4.7.67", "4.7.67", 0},
        {"4.7.68", "4.7.67", 1},
        {"4.7.60", "4.7.67", -1},
        {"4.10.0", "4.9.99", 1}, // numbers, not text
        {"5.0.0", "4.99.99", 1},
        {"v4.7.68", "4.7.68", 0},
        {"4.7.68-beta.1", "4.7.68", -1}, // a pre-release ranks below its release
        {"4.7.68-beta.1", "4.7.67", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, // numbers below words
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},     // numeric identifiers numerically
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"4.7.67+build.5", "4.7.67", 0}, // build metadata does not count
    };
    // Each case compares a against b in that one direction only.
    for (const auto& c : cases)
        EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Among these, "04.7.67" and "4.7.67-01" carry leading zeros in a numeric part, "4.7.67-" and
// "4.7.67+" have an empty pre-release or build part, and " 4.7.67" has a leading space.
TEST(Version, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"", "4.7", "4.7.67.1", "04.7.67", "4.7.x", "4.7.67-", "4.7.67-01",
                             "4.7.67+", "latest", " 4.7.67"})
        EXPECT_FALSE(parse_version(text)) << text;
}

TEST(Version, TextWritesWhatWasReadWithoutTheV) {
    for (auto [in, out] : {std::pair{"4.7.67", "4.7.67"},
                           {"v4.7.68", "4.7.68"},
                           {"1.0.0-rc.1", "1.0.0-rc.1"},
                           {"2.1.0-beta.2+build.7", "2.1.0-beta.2+build.7"}})
        EXPECT_EQ(parse_version(in)->text(), out) << in;
}
