// The modal save-file dialog of the GTK shell (GtkFileChooserNative), for ask_save_path.
#pragma once

#include <filesystem>
#include <optional>

#include "core/command_context.hpp"

namespace quilm::shell {

// The folder the dialog opens in: the user's documents folder when it exists, else the
// home folder (never the program's working directory).
std::filesystem::path save_dialog_folder(const std::optional<std::filesystem::path>& documents,
                                         const std::filesystem::path& home);

// Shows the dialog without a parent window, in save_dialog_folder of the desktop's
// documents and home folders, and waits until the user closes it: the chosen path, nullopt for a
// cancel, or an empty path when the chosen location is no local file. Runs on the GTK main thread;
// called from another thread it hands itself to the main loop and waits there for the answer.
std::optional<std::filesystem::path> run_save_dialog_gtk(const core::SaveDialogOptions& options);

} // namespace quilm::shell
