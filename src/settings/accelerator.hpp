// Accelerator texts as the front end stores them in the key bindings ("Alt+M",
// "CmdOrCtrl+Shift+Space"): modifier words joined by "+", the key last. The system-wide
// shortcut service registers them; the key bindings check the stored one with them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quilm::settings {

struct Accelerator {
    bool super = false;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    // "A".."Z", "0".."9", "F1".."F35", "Space", or another key name as written.
    std::string key;
    bool operator==(const Accelerator&) const = default;
};

// Modifier words, in any case: "Super", "Cmd", "Command", "Meta", "Win"; "Ctrl",
// "Control", "CmdOrCtrl", "CommandOrControl"; "Alt", "Option"; "Shift". Keys: a letter,
// a digit, "KeyX", "DigitN", "F1".."F35", "Space", or any other key name of letters,
// digits and "_" ("Return"). A function key out of that range ("F0") and a name with any
// other character (a line break, say) are no key. Never throws.
// Errors: "invalid shortcut \"{text}\": {why}".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

} // namespace quilm::settings
