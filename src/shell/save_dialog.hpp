// The rules the save-file dialog of ask_save_path follows that need no display: where it
// opens, how big it may be, and the extension a name gets (the GTK dialog itself:
// shell/gtk/save_dialog_linux.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command_context.hpp"

namespace quilm::shell {

// The folder the dialog opens in: the user's documents folder when it exists, else the
// home folder (never the program's working directory).
std::filesystem::path save_dialog_folder(const std::optional<std::filesystem::path>& documents,
                                         const std::filesystem::path& home);

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The place of the dialog's frame (the window with the window manager's decorations): the
// size it has (GTK's remembered or natural size), made no larger than the monitor's work
// area (the screen less its panels) and no smaller than the smallest size the dialog can be
// drawn in, centred in that area. A dialog that cannot shrink into a small area is laid
// from its top left corner.
ScreenRect fit_save_dialog(int wanted_width, int wanted_height, int least_width, int least_height,
                           const ScreenRect& work_area);

// The path the dialog answers for a name typed into it: with the chosen filter's one
// extension appended unless the name ends in it, in any letter case ("notes" and "meeting
// 17.12" saved under "CSV Files" are "notes.csv" and "meeting 17.12.csv", "Notes.CSV" stays
// as it is: a dot elsewhere in the name is no extension); unchanged when the filter takes
// every file or more than one extension.
std::filesystem::path with_filter_extension(const std::filesystem::path& chosen,
                                            const core::FileFilter* filter);

} // namespace quilm::shell
