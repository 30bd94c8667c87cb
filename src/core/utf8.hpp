// UTF-8 text helpers: Unicode white space (the White_Space property), splitting into
// words and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::core {

bool is_unicode_whitespace(char32_t cp);

// Decodes the character at `pos`; sets `length` to its byte count. An invalid byte
// decodes as U+FFFD of length 1.
char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length);

// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// White space removed at both ends.
std::string_view trim_whitespace(std::string_view text);

// Whether byte `pos` starts a character (or is the end of the text).
bool is_char_boundary(std::string_view text, std::size_t pos);

} // namespace quilm::core
