// The start look the shell keeps for the next start: its file, its colours and the
// document's mark.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/start_theme.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;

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
    EXPECT_EQ(shell::start_background("light"), "#ffffff");
    EXPECT_EQ(shell::start_background("dark"), "#111827");
    EXPECT_EQ(shell::start_background("vampire"), "#0d0d0d");
    EXPECT_FALSE(shell::start_background("system"));
    EXPECT_FALSE(shell::start_background("sepia"));
    EXPECT_EQ(shell::mark_start_theme("<html><body><p>", "vampire"),
              "<html><body data-start-theme=\"vampire\"><p>");
    EXPECT_EQ(shell::mark_start_theme("<html><body><p>", "system"), "<html><body><p>");
    EXPECT_EQ(shell::mark_start_theme("<html><body><p>", "sepia"), "<html><body><p>");
}
