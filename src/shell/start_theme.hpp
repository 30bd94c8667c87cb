// The look a window starts in. The theme mode lives in the web view's storage, out of the
// program's reach before a page runs; the page hands the look it applies to the shell,
// which keeps it in a small file of its own ("start-theme" in the local data folder, never
// settings.json), so that the next start paints the window's background and the page's
// skeleton in it from the first frame.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_folder.hpp"

namespace quilm::shell {

inline constexpr std::string_view kStartThemeFile = "start-theme";

// "system" (the desktop's light or dark look), "light", "dark" or "vampire"; nullopt for any
// other text.
std::optional<std::string> start_theme_word(std::string_view text);

// The stored look in the data folder held now (never read through a link), or "system"
// when the file is missing, unreadable or holds anything else.
std::string read_start_theme(core::DataFolder& folder);
std::expected<void, std::string> write_start_theme(core::DataFolder& folder, std::string_view word);

// The page's own background in that look (its theme's background colour); nullopt for
// "system", whose colour depends on the desktop.
std::optional<std::string_view> start_background(std::string_view word);

// The document with its first "<body>" marked `data-start-theme` for a look other than
// "system", so the skeleton's inline style paints in it.
std::string mark_start_theme(std::string document, std::string_view word);

} // namespace quilm::shell
