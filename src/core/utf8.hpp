// UTF-8 text helpers: one strict decoder, and what is built on it: validity, lossy
// conversion of bytes from outside, Unicode white space (the White_Space property),
// splitting into words and trimming.
//
// Only well-formed UTF-8 is valid: overlong forms (C0 80, E0 80 80, F0 80 80 80),
// surrogates (ED A0 80 ... ED BF BF), code points above U+10FFFF, the bytes C0, C1 and
// F5..FF, lone continuation bytes and truncated sequences are not. An invalid sequence
// spans its "maximal subpart" (Unicode, chapter 3): the longest start of a well-formed
// sequence found at that byte, at least the one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::core {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Char {
    char32_t code_point = 0; // U+FFFD when the sequence is invalid
    std::size_t length = 1;  // bytes: the sequence's, or its maximal subpart's (at least 1)
    bool valid = false;
};

// Decodes the character starting at byte `pos` (pos < text.size()).
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Index of the first byte of the first invalid sequence; text.size() when there is none.
std::size_t utf8_valid_up_to(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Bytes from outside (a child's output, a file name) made into valid UTF-8 text: each
// invalid maximal subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for messages and log lines; the path itself is never rebuilt from it.
std::string path_text_lossy(const std::filesystem::path& path);

bool is_unicode_whitespace(char32_t cp);

// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// White space removed at both ends.
std::string_view trim_whitespace(std::string_view text);

// Whether byte `pos` starts a character (or is the end of the text).
bool is_char_boundary(std::string_view text, std::size_t pos);

} // namespace quilm::core
