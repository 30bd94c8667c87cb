// The page scripts every page of our own origin gets at document start, top frame only:
// the bridge's core, then one for each platform service (clipboard manager, dialogs,
// file system, global shortcut, HTTP, log, notification, operating system, process,
// shell, store, updater). Each service script defines its object only when the core's
// object exists. The texts are compiled in from src/shell/scripts/.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quilm::shell {

struct PageScript {
    std::string_view name; // "core", "clipboard-manager", ...
    std::string_view text;
};

// The 13 scripts in injection order.
std::span<const PageScript> page_scripts();

// A script as injected: wrapped in a function of the page's start data `init`: the
// calling window's label (known to the native side only), the platform word, the
// origin whose pages may use the bridge, and the view's key, which the core puts before
// every message so the native side knows it from the top frame (no other frame gets
// these scripts).
std::string wrap_page_script(std::string_view text, std::string_view window_label,
                             std::string_view platform, std::string_view origin,
                             std::string_view key);

} // namespace quilm::shell
