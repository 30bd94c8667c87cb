// The start look the shell keeps for the next start: its file, its colours and the
// document's mark.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/start_theme.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;

namespace {

// The front end's themes (frontend/src/theme/themes.ts), each theme's id and its palette's
// background, in the file's order: the shell keeps its own copy of those colours, since it
// paints them before any page has run.
std::vector<std::pair<std::string, std::string>> front_end_backgrounds() {
    std::ifstream in(QUILM_SOURCE_DIR "/frontend/src/theme/themes.ts");
    std::stringstream text;
    text << in.rdbuf();
    std::istringstream lines(text.str());
    const std::regex id(R"re(^  id: "([a-z]+)",$)re");
    const std::regex background(R"re(^    background: "([^"]*)",$)re");
    std::vector<std::pair<std::string, std::string>> themes;
    std::string theme;
    bool in_palette = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, id))
            theme = m[1];
        else if (line == "  palette: {")
            in_palette = true;
        else if (line == "  },")
            in_palette = false;
        else if (in_palette && std::regex_match(line, m, background))
            themes.emplace_back(theme, m[1]);
    }
    return themes;
}

} // namespace

TEST(StartTheme, KeepsOneOfTheFourLooksAndReadsAnythingElseAsSystem) {
    test::TempDir dir;
    const auto file = dir.path / std::string(shell::kStartThemeFile);
    core::DataFolder folder(dir.path);
    EXPECT_EQ(shell::read_start_theme(folder), "system"); // none kept yet
    for (auto look : {"light", "dark", "vampire", "system"}) {
        ASSERT_TRUE(shell::write_start_theme(folder, look));
        EXPECT_EQ(shell::read_start_theme(folder), look);
    }
    for (auto text : {"sepia", "", "dark dark", "<body>", "../x"}) {
        {
            std::ofstream out(file, std::ios::trunc);
            out << text;
        }
        EXPECT_EQ(shell::read_start_theme(folder), "system") << text;
    }
    EXPECT_FALSE(shell::start_theme_word("sepia"));
    EXPECT_FALSE(shell::start_theme_word("\" onload=\"x"));
    EXPECT_EQ(shell::start_theme_word("vampire"), "vampire");
}

TEST(StartTheme, PaintsEachThemesOwnBackground) {
    const auto themes = front_end_backgrounds();
    std::vector<std::string> ids;
    for (const auto& [id, colour] : themes) {
        ids.push_back(id);
        EXPECT_EQ(shell::start_background(id), colour) << id;
    }
    // Every theme of the front end, and no other, is a look the shell keeps.
    EXPECT_EQ(ids, (std::vector<std::string>{"light", "dark", "vampire"}));
    EXPECT_FALSE(shell::start_background("system"));
    EXPECT_FALSE(shell::start_background("sepia"));
    EXPECT_EQ(shell::mark_start_theme("<html><body><p>", "vampire"),
              "<html><body data-start-theme=\"vampire\"><p>");
    EXPECT_EQ(shell::mark_start_theme("<html><body><p>", "system"), "<html><body><p>");
    EXPECT_EQ(shell::mark_start_theme("<html><body><p>", "sepia"), "<html><body><p>");
}
