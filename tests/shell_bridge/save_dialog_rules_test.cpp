// The save dialog's rules that need no display: its place on the screen and the extension
// a typed name gets.
#include <gtest/gtest.h>

#include "shell/save_dialog.hpp"

using namespace quilm;
using shell::ScreenRect;

TEST(SaveDialogRules, FitsTheWorkAreaOfItsMonitor) {
    // A 1280 x 800 screen with a 32 px panel at the bottom, and one to the right of it.
    const ScreenRect area{0, 0, 1280, 768};
    const ScreenRect second{1280, 24, 1920, 1056};
    struct Case {
        int width, height, least_width, least_height;
        ScreenRect area, expected;
    } cases[] = {
        // Remembered larger than the screen: as large as the area, buttons above the panel.
        {3000, 2000, 600, 400, area, {0, 0, 1280, 768}},
        {1096, 775, 600, 400, area, {92, 0, 1096, 768}},
        // Small enough: its own size, centred.
        {800, 600, 600, 400, area, {240, 84, 800, 600}},
        {800, 600, 600, 400, second, {1280 + 560, 24 + 228, 800, 600}},
        // Cannot shrink into a tiny area: its least size, from the area's top left corner.
        {800, 600, 700, 500, {0, 0, 640, 480}, {0, 0, 700, 500}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::fit_save_dialog(c.width, c.height, c.least_width, c.least_height, c.area),
                  c.expected)
            << c.width << "x" << c.height << " in " << c.area.width << "x" << c.area.height;
}

TEST(SaveDialogRules, AddsTheChosenFiltersExtensionToABareName) {
    const core::FileFilter csv{"CSV Files", {"csv"}};
    const core::FileFilter all{"All Files", {"*"}};
    const core::FileFilter two{"Texts", {"txt", "md"}};
    struct Case {
        const char* chosen;
        const core::FileFilter* filter;
        const char* expected;
    } cases[] = {
        {"/home/u/notes", &csv, "/home/u/notes.csv"},
        {"/home/u/notes.csv", &csv, "/home/u/notes.csv"},
        {"/home/u/Notes.CSV", &csv, "/home/u/Notes.CSV"},
        {"/home/u/notes.cSv", &csv, "/home/u/notes.cSv"},
        // A dot elsewhere in the name is no extension: only the filter's own counts.
        {"/home/u/meeting 17.12", &csv, "/home/u/meeting 17.12.csv"},
        {"/home/u/v1.2 export", &csv, "/home/u/v1.2 export.csv"},
        {"/home/u/notes.txt", &csv, "/home/u/notes.txt.csv"},
        {"/home/u/notes.csv.bak", &csv, "/home/u/notes.csv.bak.csv"},
        {"/home/u/notes-csv", &csv, "/home/u/notes-csv.csv"},
        {"/home/u/.notes", &csv, "/home/u/.notes.csv"},
        {"/home/u/.csv", &csv, "/home/u/.csv.csv"},
        {"/home/u/notes", &all, "/home/u/notes"},
        {"/home/u/notes", &two, "/home/u/notes"},
        {"/home/u/v1.2 export", &two, "/home/u/v1.2 export"},
        {"/home/u/notes", nullptr, "/home/u/notes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::with_filter_extension(c.chosen, c.filter),
                  std::filesystem::path(c.expected))
            << c.chosen;
}
