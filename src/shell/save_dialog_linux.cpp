/*
 * Shows the GTK native save dialog through run_on_main_sync and returns the chosen local path, or
 * nothing when no file was chosen. The dialog, the chosen file and the path string are each held
 * by a unique_ptr with a GLib deleter, so each is released on every return. The dialog opens in
 * the documents folder or home, with the default file name filled in and one GTK filter for each
 * given filter.
 */
#include "shell/save_dialog.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <system_error>

#include "shell/main_thread.hpp"

namespace quilm::shell {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

std::filesystem::path desktop_save_folder() {
    std::optional<std::filesystem::path> documents;
    // g_get_user_special_dir returns null when no documents folder is set; documents then stays
    // empty and the home folder is used.
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS))
        documents = dir;
    return save_dialog_folder(documents, g_get_home_dir());
}

std::optional<std::filesystem::path> run_on_this_thread(const core::SaveDialogOptions& options) {
    std::unique_ptr<GtkFileChooserNative, GObjectUnref> dialog(gtk_file_chooser_native_new(
        options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
    // Makes GTK ask before an existing file is replaced.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, desktop_save_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, options.default_file_name.c_str());
    for (const auto& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new(); // owned by the chooser once added
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) {
            // "*" is kept as a pattern matching every file; any other extension becomes a glob
            // such as "*.csv".
            std::string pattern = ext == "*" ? std::string("*") : "*." + ext;
            gtk_file_filter_add_pattern(f, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, f);
    }
    // Runs a nested main loop, so windows and posted work go on while the dialog is up.
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
    // Any response other than accept, closing the dialog included, counts as no file chosen.
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    std::unique_ptr<GFile, GObjectUnref> file(gtk_file_chooser_get_file(chooser));
    if (!file)
        return std::nullopt;
    std::unique_ptr<gchar, GFree> local(g_file_get_path(file.get()));
    // A chosen file with no local path, for which g_file_get_path returns null, gives an empty
    // path rather than nothing.
    if (!local)
        return std::filesystem::path();
    return std::filesystem::path(local.get());
}

} // namespace

std::filesystem::path save_dialog_folder(const std::optional<std::filesystem::path>& documents,
                                         const std::filesystem::path& home) {
    std::error_code error;
    if (documents && !documents->empty() && std::filesystem::is_directory(*documents, error))
        return *documents;
    return home;
}

std::optional<std::filesystem::path> run_save_dialog_gtk(const core::SaveDialogOptions& options) {
    std::optional<std::filesystem::path> answer;
    run_on_main_sync([&] { answer = run_on_this_thread(options); });
    return answer;
}

} // namespace quilm::shell
