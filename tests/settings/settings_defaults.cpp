// Prints the program's default settings and key bindings as one JSON object,
// {"settings": {...}, "keybinds": {...}}: the desktop tests write a settings file from it
// (tests/support/quilm_desktop/quilm.py), so the defaults have one source, the program's.
#include <cstdio>

#include "settings/settings.hpp"

int main() {
    quilm::core::OrderedJson all = quilm::core::OrderedJson::object();
    all["settings"] = quilm::settings::to_json(quilm::settings::default_settings());
    all["keybinds"] = quilm::settings::to_json(quilm::settings::default_keybinds());
    std::printf("%s\n", all.dump().c_str());
    return 0;
}
