/*
 * Maps the four theme words to the page's background colours and keeps the chosen word in a small
 * file in the current data folder. Reading that file falls back to "system" on any failure. The
 * page's first "<body>" tag is tagged only for words that have a known colour. start_background
 * and mark_start_theme share one lookup, so a word marks the document exactly when it has a
 * colour.
 */
#include "shell/start_theme.hpp"

#include <array>

#include "core/fs.hpp"

namespace quilm::shell {

namespace {

// A nullopt background marks a look whose colour depends on the desktop and so cannot be painted
// ahead.
struct Look {
    std::string_view word;
    std::optional<std::string_view> background;
};

// The themes' background colours (light, dark, vampire): a copy of the front end's
// (frontend/src/theme/themes.ts), which no page has given yet when the window first paints;
// tests/shell_bridge/start_theme_test.cpp holds it to them.
constexpr std::array<Look, 4> kLooks = {{
    {"system", std::nullopt},
    {"light", "#ffffff"},
    {"dark", "#111827"},
    {"vampire", "#0d0d0d"},
}};

// Exact, case-sensitive match, so "Dark" or " dark" gives nullptr.
const Look* find_look(std::string_view word) {
    for (const auto& look : kLooks)
        if (look.word == word)
            return &look;
    return nullptr;
}

} // namespace

std::optional<std::string> start_theme_word(std::string_view text) {
    if (const Look* look = find_look(text))
        return std::string(look->word);
    return std::nullopt;
}

std::string read_start_theme(core::DataFolder& folder) {
    auto dir = folder.current();
    if (!dir)
        return "system";
    auto text = core::read_file_text_at(dir->get(), std::string(kStartThemeFile));
    if (!text)
        return "system";
    std::string_view word = *text;
    // Strips the "\n" that write_start_theme appends, and any "\r". For example, "dark\r\n"
    // becomes "dark", but "dark " still falls back to "system".
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r'))
        word.remove_suffix(1);
    return start_theme_word(word).value_or("system");
}

std::expected<void, std::string> write_start_theme(core::DataFolder& folder,
                                                   std::string_view word) {
    auto dir = folder.current();
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    return core::write_file_atomic_at(dir->get(), std::string(kStartThemeFile),
                                      std::string(word) + "\n");
}

std::optional<std::string_view> start_background(std::string_view word) {
    const Look* look = find_look(word);
    return look ? look->background : std::nullopt;
}

std::string mark_start_theme(std::string document, std::string_view word) {
    if (!start_background(word))
        return document;
    constexpr std::string_view body = "<body>";
    // Only a bare "<body>" matches. A tag with attributes leaves the document unchanged.
    auto at = document.find(body);
    if (at != std::string::npos)
        document.replace(at, body.size(), "<body data-start-theme=\"" + std::string(word) + "\">");
    return document;
}

} // namespace quilm::shell
