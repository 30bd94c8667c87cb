// Cleaning and merging the streaming recogniser's output lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm::whisper_stream {

// Removes every ANSI control sequence ESC "[" digits-or-semicolons letter.
std::string strip_ansi_sequences(std::string_view line);

// Removes the recogniser's markers ("[BLANK_AUDIO]", "(keyboard clicking)",
// "(mouse clicking)", "(silence)", "(music)", one after the other), then trims.
std::string clean_stream_text(std::string_view text);

// Joins a new line onto the accumulated text, dropping the overlap of at most 50
// bytes where the accumulated text already ends with the start of the new line.
std::string merge_stream_text(std::string_view accumulated, std::string_view next);

// The last `n` words of `text` joined with single blanks.
std::string last_words(std::string_view text, std::size_t n);

} // namespace quilm::whisper_stream
