// The modal save-file dialog of the GTK shell, for ask_save_path.
#pragma once

#include <filesystem>
#include <gtk/gtk.h>
#include <optional>

#include "core/command_context.hpp"

namespace quilm::shell {

// Shows the dialog, transient for `parent` (none when null), in save_dialog_folder of the
// desktop's documents and home folders, its frame fitted into the work area of its monitor,
// and waits until the user closes it: the chosen path, nullopt for a cancel, or an empty
// path when the chosen location is no local file. Runs on the GTK main thread; called from
// another thread it hands itself to the main loop and waits there for the answer.
std::optional<std::filesystem::path> run_save_dialog_gtk(const core::SaveDialogOptions& options,
                                                         GtkWindow* parent);

} // namespace quilm::shell
