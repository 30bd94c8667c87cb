// Accelerator texts as the front end stores them ("Alt+M", "CmdOrCtrl+Shift+Space"):
// modifier words joined by "+", the key last.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quilm::shell {

struct Accelerator {
    bool super = false;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    // "A".."Z", "0".."9", "F1".."F24", "Space", or another key name as written.
    std::string key;
    bool operator==(const Accelerator&) const = default;
};

// Modifier words, in any case: "Super", "Cmd", "Command", "Meta", "Win"; "Ctrl",
// "Control", "CmdOrCtrl", "CommandOrControl"; "Alt", "Option"; "Shift". Keys: a letter,
// a digit, "KeyX", "DigitN", "F1".."F24", "Space", or any other key name.
// Errors: "invalid shortcut \"{text}\": {why}".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

} // namespace quilm::shell
