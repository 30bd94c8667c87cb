// The strict UTF-8 decoder and what is built on it: validity, lossy conversion, white
// space.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/utf8.hpp"

using namespace quilm::core;

namespace {

const std::string r = "\xEF\xBF\xBD"; // U+FFFD

// Walks the text with the decoder: each step's length and validity.
struct Step {
    std::size_t length;
    bool valid;
    bool operator==(const Step&) const = default;
};
// Advances by each decoded length from offset 0, so the steps always tile the whole text;
// EXPECT_GE flags a zero length, which would keep i in place and never end the loop.
std::vector<Step> decode_steps(std::string_view text) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8_at(text, i);
        EXPECT_GE(c.length, 1u);
        // A step is invalid exactly when it decodes to U+FFFD, except where the bytes at i are
        // themselves the encoded U+FFFD, which is valid.
        EXPECT_EQ(c.valid, c.code_point != kReplacementCharacter || text.substr(i, 3) == r);
        steps.push_back({c.length, c.valid});
        i += c.length;
    }
    return steps;
}

} // namespace

// Each case ties five views of the same bytes together: the first code point, the step lengths,
// the lossy text, the valid prefix length and overall validity.
TEST(Utf8, DecoderValidityLossyOutputAndLengthsAgreeOnEdgeSequences) {
    constexpr Step ok1{1, true}, ok2{2, true}, ok3{3, true}, ok4{4, true};
    constexpr Step bad1{1, false}, bad2{2, false}, bad3{3, false};
    struct Case {
        const char* what;
        std::string bytes;
        char32_t first; // the first character decoded
        std::vector<Step> steps;
        std::string lossy;
        // Byte length of the longest valid prefix; for "x\xE2\x82" it is 1, since the cut
        // three-byte sequence starts at offset 1.
        std::size_t valid_up_to;
    };
    // A sequence that starts well but ends early is consumed as one invalid step (bad2, bad3),
    // while overlongs, surrogates, values above U+10FFFF and bytes F5 to FF fail on their first
    // byte, one bad1 per byte.
    const Case cases[] = {
        {"ASCII", "A", U'A', {ok1}, "A", 1},
        {"two bytes, lowest", "\xC2\x80", 0x80, {ok2}, "\xC2\x80", 2},
        {"two bytes", "\xC3\xA9", 0xE9, {ok2}, "\xC3\xA9", 2},
        {"three bytes, lowest", "\xE0\xA0\x80", 0x800, {ok3}, "\xE0\xA0\x80", 3},
        {"three bytes", "\xE2\x82\xAC", 0x20AC, {ok3}, "\xE2\x82\xAC", 3},
        {"below the surrogates", "\xED\x9F\xBF", 0xD7FF, {ok3}, "\xED\x9F\xBF", 3},
        {"above the surrogates", "\xEE\x80\x80", 0xE000, {ok3}, "\xEE\x80\x80", 3},
        {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000, {ok4}, "\xF0\x90\x80\x80", 4},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, {ok4}, "\xF0\x9F\x98\x80", 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, {ok4}, "\xF4\x8F\xBF\xBF", 4},
        {"the replacement character itself", r, 0xFFFD, {ok3}, r, 3},
        {"overlong two bytes", "\xC0\x80", 0xFFFD, {bad1, bad1}, r + r, 0},
        {"overlong two bytes of a slash", "\xC1\xBF", 0xFFFD, {bad1, bad1}, r + r, 0},
        {"overlong three bytes", "\xE0\x80\x80", 0xFFFD, {bad1, bad1, bad1}, r + r + r, 0},
        {"overlong four bytes",
         "\xF0\x80\x80\x80",
         0xFFFD,
         {bad1, bad1, bad1, bad1},
         r + r + r + r,
         0},
        {"a surrogate", "\xED\xA0\x80", 0xFFFD, {bad1, bad1, bad1}, r + r + r, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, {bad1, bad1, bad1, bad1}, r + r + r + r, 0},
        {"a lone continuation byte",
         "a\xBF"
         "b",
         U'a',
         {ok1, bad1, ok1},
         "a" + r + "b",
         1},
        {"two bytes cut at the end", "\xC3", 0xFFFD, {bad1}, r, 0},
        {"three bytes cut at the end", "x\xE2\x82", U'x', {ok1, bad2}, "x" + r, 1},
        {"four bytes cut at the end", "\xF0\x9F\x98", 0xFFFD, {bad3}, r, 0},
        {"cut short by ASCII",
         "\xF0\x9F"
         "x",
         0xFFFD,
         {bad2, ok1},
         r + "x",
         0},
        {"cut short by a lead byte", "\xE2\x82\xC3\xA9", 0xFFFD, {bad2, ok2}, r + "\xC3\xA9", 0},
        {"F5", "\xF5\x80\x80\x80", 0xFFFD, {bad1, bad1, bad1, bad1}, r + r + r + r, 0},
        {"FE FF", "\xFE\xFF", 0xFFFD, {bad1, bad1}, r + r, 0},
        // Past the eight-byte ASCII steps of the validity check.
        {"after a run of ASCII",
         "1234567\xE2\x82\xAC"
         "89abcdef\xC0",
         U'1',
         {ok1, ok1, ok1, ok1, ok1, ok1, ok1, ok3, ok1, ok1, ok1, ok1, ok1, ok1, ok1, ok1, bad1},
         "1234567\xE2\x82\xAC"
         "89abcdef" +
             r,
         18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_utf8_at(c.bytes, 0).code_point, c.first);
        const auto steps = decode_steps(c.bytes);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
        EXPECT_EQ(utf8_valid_up_to(c.bytes), c.valid_up_to);
        // Validity is derived from the steps rather than restated per case, so the table cannot
        // contradict itself.
        const bool all_valid = std::ranges::all_of(steps, &Step::valid);
        EXPECT_EQ(is_valid_utf8(c.bytes), all_valid);
        // The input is valid exactly when its valid prefix covers every byte.
        EXPECT_EQ(all_valid, c.valid_up_to == c.bytes.size());
        // Whatever the input, the lossy output must itself pass the validity check.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    }
}

// Each invalid step becomes one U+FFFD, so a truncated sequence gives a single replacement while a
// byte-by-byte failure gives one per byte.
TEST(Utf8Lossy, InvalidSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r}, // a truncated sequence is one
        {"\xE2\x82"
         "x",
         r + "x"},                           // cut short by an ASCII byte
        {"\xC0\xAF", r + r},                 // overlong: each byte
        {"\xED\xA0\x80", r + r + r},         // a surrogate: each byte
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xF0\x9F\x98", r},                 // truncated four-byte
        {"\x80\x80", r + r},                 // lone continuation bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // The same lossy rule applies to a path's bytes, here the lone 0xFF in a file name.
    EXPECT_EQ(path_text_lossy(std::filesystem::path("/tmp/\xff.wav")), "/tmp/" + r + ".wav");
}

TEST(Utf8, SplitsOnEveryKindOfUnicodeWhiteSpace) {
    // Tab, line feed, no-break space, ideographic space, narrow no-break space.
    auto words = split_whitespace("\tone\ntwo\u00a0three\u3000four\u202f  ");
    // ASSERT stops the test here, so the indexing below never runs past a shorter result.
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "one");
    EXPECT_EQ(words[3], "four");
    // Text made only of white space yields no words at all.
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    // A zero-width space is no white space, nor is an overlong form of the space.
    EXPECT_EQ(split_whitespace("a\u200bb").size(), 1u);
    // The strict decoder rejects C0 A0, so it never reads as a space and never splits the word.
    EXPECT_EQ(split_whitespace("a\xC0\xA0"
                               "b")
                  .size(),
              1u);
}

// Interior runs of white space are kept; only the leading em space and the trailing no-break space
// are removed.
TEST(Utf8, TrimsBothEndsOnly) {
    EXPECT_EQ(trim_whitespace("\u2003 a  b \u00a0"), "a  b");
    EXPECT_EQ(trim_whitespace("   "), "");
    // A multi-byte letter that is not white space is left whole.
    EXPECT_EQ(trim_whitespace("é"), "é");
}

// Offset 2 falls between the two bytes of é; offset 3 equals the string's size and counts as a
// boundary.
TEST(Utf8, CharBoundaries) {
    std::string s = "aé"; // é is two bytes
    EXPECT_TRUE(is_char_boundary(s, 1));
    EXPECT_FALSE(is_char_boundary(s, 2));
    EXPECT_TRUE(is_char_boundary(s, 3));
}
