// The modal save-file dialog of the GTK shell, for ask_save_path, and the rules it follows
// that need no display: where it opens, how big it may be, and the extension a name gets.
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

// The dialog's place: the size it asks for (GTK's remembered or natural size), made no
// larger than the monitor's work area (the screen less its panels) and no smaller than
// the smallest size the dialog can be drawn in, centred in that area. A dialog that cannot
// shrink into a small area is laid from its top left corner so that its buttons show.
ScreenRect fit_save_dialog(int wanted_width, int wanted_height, int least_width, int least_height,
                           const ScreenRect& work_area);

// The path the dialog answers for a name typed into it: with the chosen filter's one
// extension appended when the name has none, as GTK applications do ("notes" saved under
// "CSV Files" is "notes.csv"); unchanged when it has one, or when the filter takes every
// file or more than one extension.
std::filesystem::path with_filter_extension(const std::filesystem::path& chosen,
                                            const core::FileFilter* filter);

// Shows the dialog without a parent window, in save_dialog_folder of the desktop's
// documents and home folders, and waits until the user closes it: the chosen path, nullopt for a
// cancel, or an empty path when the chosen location is no local file. Runs on the GTK main thread;
// called from another thread it hands itself to the main loop and waits there for the answer.
std::optional<std::filesystem::path> run_save_dialog_gtk(const core::SaveDialogOptions& options);

} // namespace quilm::shell
