#include <gtest/gtest.h>

#include "whisper_stream/stream_text.hpp"

using namespace quilm::whisper_stream;

TEST(MergeStreamText, JoinsOnTheLongestShortOverlap) {
    struct Case {
        std::string accumulated, next, merged;
    };
    std::string long_tail(60, 'x');
    for (const auto& c : std::vector<Case>{
             {"hello world", "world again", "hello world again"},
             {"the cat", "cat sat", "the cat sat"},
             {"hello", "hello", "hello"},
             {"abc", "xyz", "abc xyz"},
             {"aaa", "aab", "aaab"},
             {"", "first words", "first words"},
             {"kept", "", "kept"},
             // The whole 60-byte overlap is not seen: only its first 50 bytes are.
             {"a" + long_tail, long_tail + "b", "a" + long_tail + std::string(10, 'x') + "b"},
             // A new text that the accumulated text ends with is dropped whatever its length.
             {"z" + long_tail, long_tail, "z" + long_tail},
             // Skips k that would end inside "é" (2 bytes) and still finds k = 1.
             {"xa", "aé more", "xaé more"},
         })
        EXPECT_EQ(merge_stream_text(c.accumulated, c.next), c.merged)
            << c.accumulated << " + " << c.next;
}

TEST(MergeStreamText, OverlapsLongerThanFiftyBytesAreNotFound) {
    std::string head = "y" + std::string(51, 'q') + "r";
    // The accumulated text ends with the 52-byte start "q...qr" of the new text, and with
    // no shorter start, so the two are joined in full.
    std::string next = std::string(51, 'q') + "r tail";
    std::string acc = "p " + std::string(51, 'q') + "r";
    EXPECT_EQ(merge_stream_text(acc, next), acc + " " + next);
}

TEST(CleanStreamText, RemovesMarkersInOrderThenTrims) {
    EXPECT_EQ(clean_stream_text(" (music) hello (silence) "), "hello");
    EXPECT_EQ(clean_stream_text("a (silence) b"), "a  b");
    EXPECT_EQ(clean_stream_text("(sil(music)ence)"), "(silence)");
    EXPECT_EQ(clean_stream_text("[BLANK_AUDIO]"), "");
}

TEST(StripAnsi, RemovesOnlyCompleteSequences) {
    EXPECT_EQ(clean_stream_text(strip_ansi_sequences("\x1b[2K\rhello")), "hello");
    EXPECT_EQ(strip_ansi_sequences("\x1b[?25lx"), "\x1b[?25lx");
    EXPECT_EQ(strip_ansi_sequences("a\x1b[1;31mb\x1b[0m"), "ab");
}

TEST(LastWords, KeepsTheLastN) {
    EXPECT_EQ(last_words("one two  three\tfour", 3), "two three four");
    EXPECT_EQ(last_words("one two", 3), "one two");
    EXPECT_EQ(last_words("", 3), "");
}
