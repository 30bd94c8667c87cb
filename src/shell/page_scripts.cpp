/*
 * Makes a script text the body of a function that is called at once with the page's start data as
 * init, each value passed through core::json_quote.
 */
#include "shell/page_scripts.hpp"

#include "core/json_read.hpp"

namespace quilm::shell {

std::string wrap_page_script(std::string_view text, std::string_view window_label,
                             std::string_view platform, std::string_view origin,
                             std::string_view key) {
    std::string out = "(function (init) {\n";
    out += text;
    // The newline keeps a trailing // comment in the script from swallowing the call.
    out += "\n})({\"label\": ";
    out += core::json_quote(window_label);
    out += ", \"platform\": ";
    out += core::json_quote(platform);
    out += ", \"origin\": ";
    out += core::json_quote(origin);
    out += ", \"key\": ";
    out += core::json_quote(key);
    out += "});\n";
    return out;
}

} // namespace quilm::shell
