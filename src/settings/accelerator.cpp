/*
 * Parses a shortcut text by splitting it at every "+", trimming blanks from each part and matching
 * modifier words case-insensitively to set flags. Exactly one key must end the text; canonical_key
 * normalises its spelling. Every error carries the original text.
 */
#include "settings/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace quilm::settings {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Goes through unsigned char, so bytes above 127 stay valid input to tolower.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_name_char(unsigned char c) {
    return std::isalnum(c) || c == '_';
}

// The key in its usual spelling, or nothing when the word names no key.
std::optional<std::string> canonical_key(std::string_view word) {
    std::string low = lower(word);
    auto letter = [](char c) { return std::string(1, static_cast<char>(std::toupper(c))); };
    if (low.empty() || !std::ranges::all_of(low, is_name_char))
        return std::nullopt;
    if (low.size() == 1)
        return letter(low[0]);
    if (low.size() == 4 && low.starts_with("key") &&
        std::isalpha(static_cast<unsigned char>(low[3])))
        return letter(low[3]);
    if (low.size() == 6 && low.starts_with("digit") &&
        std::isdigit(static_cast<unsigned char>(low[5])))
        return std::string(1, low[5]);
    if (low == "space")
        return "Space";
    // "f" alone is already taken by the one-letter case, so here there is at least one digit.
    if (low[0] == 'f' &&
        std::all_of(low.begin() + 1, low.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // However many digits: read without overflow, and only F1 to F35 are keys.
        unsigned n = 0;
        auto [end, ec] = std::from_chars(low.data() + 1, low.data() + low.size(), n);
        if (ec != std::errc() || end != low.data() + low.size() || n < 1 || n > 35)
            return std::nullopt;
        return "F" + std::to_string(n);
    }
    // The word as written, not lowered.
    return std::string(word);
}

} // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid shortcut \"{}\": {}", text, why));
    };
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        // Example: "Ctrl++" splits into "Ctrl", "", "", so the empty part is rejected. An empty
        // text gives one empty part and "it is empty". Only spaces are trimmed.
        parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    Accelerator acc;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (part.empty())
            return fail(text.empty() ? "it is empty" : "an empty part");
        std::string word = lower(part);
        bool* modifier = nullptr;
        // Modifier words are tried first, so "Shift" can never be the key. A repeated modifier
        // ("Ctrl+Ctrl+A") is accepted.
        if (word == "super" || word == "cmd" || word == "command" || word == "meta" ||
            word == "win")
            modifier = &acc.super;
        else if (word == "ctrl" || word == "control" || word == "cmdorctrl" ||
                 word == "commandorcontrol" || word == "cmdorcontrol" || word == "commandorctrl")
            modifier = &acc.ctrl;
        else if (word == "alt" || word == "option")
            modifier = &acc.alt;
        else if (word == "shift")
            modifier = &acc.shift;
        if (modifier) {
            // A lone "Shift" fails here.
            if (i + 1 == parts.size())
                return fail("no key after the modifiers");
            *modifier = true;
            continue;
        }
        // Example: "A+Ctrl" fails here at "A".
        if (i + 1 != parts.size())
            return fail("the key must be the last part");
        auto key = canonical_key(part);
        if (!key)
            return fail("not a key name");
        acc.key = std::move(*key);
    }
    return acc;
}

} // namespace quilm::settings
