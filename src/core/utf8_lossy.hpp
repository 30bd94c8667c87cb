// Bytes from outside (a child's output, a file name) made into valid UTF-8 text: each
// invalid sequence becomes one U+FFFD, as the Unicode "maximal subpart" rule gives it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quilm::core {

std::string utf8_lossy(std::string_view bytes);

// A path as text for messages and log lines; the path itself is never rebuilt from it.
std::string path_text_lossy(const std::filesystem::path& path);

} // namespace quilm::core
