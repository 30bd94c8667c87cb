/*
 * Text helpers that the live stream's reader applies to each output line, in order: drop terminal
 * escape sequences, remove the recogniser's non-speech markers, merge the new guess into the text
 * so far by overlap, and take the last few words for the event.
 */
#include "whisper_stream/stream_text.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quilm::whisper_stream {

namespace {
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit_or_semicolon(char c) {
    return (c >= '0' && c <= '9') || c == ';';
}
} // namespace

// Only sequences of the form ESC, '[', digits or semicolons, then one ASCII letter are removed:
// "\x1b[2Khi" gives "hi". In "\x1b[?25l" the '?' stops the match, so the ESC and everything after
// it are copied as they are.
std::string strip_ansi_sequences(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && is_digit_or_semicolon(line[j]))
                ++j;
            if (j < line.size() && is_ascii_letter(line[j])) {
                i = j + 1;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

// Each marker is removed wherever it occurs, matching case exactly and in the listed order, and
// only then are the ends trimmed. "(music) hi [BLANK_AUDIO]" gives "hi", but "a(silence)b" gives
// "ab", since no blank is put in.
std::string clean_stream_text(std::string_view text) {
    std::string s(text);
    for (std::string_view marker :
         {"[BLANK_AUDIO]", "(keyboard clicking)", "(mouse clicking)", "(silence)", "(music)"}) {
        std::string out;
        std::size_t pos = 0;
        for (std::size_t hit; (hit = s.find(marker, pos)) != std::string::npos;
             pos = hit + marker.size())
            out.append(s, pos, hit - pos);
        out.append(s, pos);
        s = std::move(out);
    }
    return std::string(core::trim_whitespace(s));
}

// A next guess that the text already ends with adds nothing. Otherwise the longest overlap of up
// to 50 bytes between the end of accumulated and the start of next is taken once. For example,
// "the cat" and "cat sat" overlap in "cat", giving "the cat sat", and with no overlap a blank
// joins the two.
std::string merge_stream_text(std::string_view accumulated, std::string_view next) {
    if (next.empty())
        return std::string(accumulated);
    if (accumulated.empty())
        return std::string(next);
    if (accumulated.ends_with(next))
        return std::string(accumulated);
    for (std::size_t k = std::min<std::size_t>(50, next.size()); k >= 1; --k) {
        // Overlap lengths that would cut a multi-byte UTF-8 character are skipped, so the joined
        // text never splits a character.
        if (!core::is_char_boundary(next, k))
            continue;
        if (accumulated.size() >= k && accumulated.ends_with(next.substr(0, k)))
            return std::string(accumulated) + std::string(next.substr(k));
    }
    return std::string(accumulated) + " " + std::string(next);
}

// Takes the last n words joined by single blanks, or all of them when there are fewer: "a b c d"
// with n = 3 gives "b c d", and n = 0 gives an empty string.
std::string last_words(std::string_view text, std::size_t n) {
    auto words = core::split_whitespace(text);
    std::size_t from = words.size() > n ? words.size() - n : 0;
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!out.empty())
            out += ' ';
        out += words[i];
    }
    return out;
}

} // namespace quilm::whisper_stream
