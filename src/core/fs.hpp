// File helpers with the error texts the commands pass on: the system's message, then
// "(os error N)".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quilm::core {

std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errnum);

// The whole file as text; "stream did not contain valid UTF-8" when it is not.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// Creates or truncates the file and writes every byte.
std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Writes to a temporary file in the same folder, flushes it and renames it over the
// target, so a crash never leaves a half-written file.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);

std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);

} // namespace quilm::core
