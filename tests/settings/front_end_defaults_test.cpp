// The front end starts from defaults of its own before it has read the settings file
// (frontend/src/services/settingsStore.ts, DEFAULT_SETTINGS and DEFAULT_KEYBINDS): they must
// be the program's, field for field and in the same order, or a page shows one value and the
// program acts on another until the first read.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "settings/settings.hpp"

using namespace quilm;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The object literal `export const NAME: TYPE = { key: value, ... };` of the file, one field
// a line, each value a JSON text (a string in double quotes, true or false).
core::OrderedJson literal(const std::string& source, const std::string& name) {
    const std::string head = "export const " + name + ":";
    auto start = source.find(head);
    if (start == std::string::npos)
        throw std::runtime_error("no " + head + " in settingsStore.ts");
    auto open = source.find("{\n", start);
    auto close = source.find("\n};", open);
    if (open == std::string::npos || close == std::string::npos)
        throw std::runtime_error("no { ... }; after " + head);
    std::istringstream body(source.substr(open + 2, close - open - 2));
    const std::regex field(R"(^\s*([A-Za-z_][A-Za-z0-9_]*):\s*(.*?),?\s*$)");
    core::OrderedJson fields = core::OrderedJson::object();
    for (std::string line; std::getline(body, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, field))
            throw std::runtime_error(name + ": a line that is no field: " + line);
        fields[m[1].str()] = core::OrderedJson::parse(m[2].str());
    }
    return fields;
}

TEST(FrontEndDefaults, TheFrontEndStartsFromTheProgramsDefaults) {
    const std::string source =
        read_file(QUILM_SOURCE_DIR "/frontend/src/services/settingsStore.ts");
    ASSERT_FALSE(source.empty()) << "cannot read settingsStore.ts";
    EXPECT_EQ(literal(source, "DEFAULT_SETTINGS").dump(2),
              settings::to_json(settings::default_settings()).dump(2));
    EXPECT_EQ(literal(source, "DEFAULT_KEYBINDS").dump(2),
              settings::to_json(settings::default_keybinds()).dump(2));
}

} // namespace
