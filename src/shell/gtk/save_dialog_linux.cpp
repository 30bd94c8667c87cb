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
struct WidgetDestroy {
    void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};

std::filesystem::path desktop_save_folder() {
    std::optional<std::filesystem::path> documents;
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS))
        documents = dir;
    return save_dialog_folder(documents, g_get_home_dir());
}

// The work area of the monitor under the pointer (where the user asked for the dialog),
// else of the primary or the first monitor.
std::optional<ScreenRect> work_area_for(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return ScreenRect{area.x, area.y, area.width, area.height};
}

// GTK sizes the dialog as it maps it, to the size it had when last closed or to its natural
// size, either of which may be larger than the screen less its panels, putting the buttons
// out of reach: whenever it comes out larger than that area, it is made to fit.
gboolean fit_to_work_area(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
    auto area = work_area_for(widget);
    if (!area || area->width <= 0 || area->height <= 0)
        return FALSE;
    if (event->width <= area->width && event->height <= area->height)
        return FALSE;
    GtkRequisition least{};
    gtk_widget_get_preferred_size(widget, &least, nullptr);
    ScreenRect place =
        fit_save_dialog(event->width, event->height, least.width, least.height, *area);
    gtk_window_resize(GTK_WINDOW(widget), place.width, place.height);
    gtk_window_move(GTK_WINDOW(widget), place.x, place.y);
    return FALSE;
}

std::optional<std::filesystem::path> run_on_this_thread(const core::SaveDialogOptions& options) {
    // The plain GTK dialog rather than GtkFileChooserNative: outside a sandbox that one shows
    // this same dialog, but keeps its window out of reach, and so its size.
    std::unique_ptr<GtkWidget, WidgetDestroy> dialog(gtk_file_chooser_dialog_new(
        options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, desktop_save_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, options.default_file_name.c_str());
    std::vector<std::pair<GtkFileFilter*, const core::FileFilter*>> filters;
    for (const auto& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new(); // owned by the chooser once added
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) {
            std::string pattern = ext == "*" ? std::string("*") : "*." + ext;
            gtk_file_filter_add_pattern(f, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, f);
        filters.emplace_back(f, &filter);
    }
    g_signal_connect(dialog.get(), "configure-event", G_CALLBACK(fit_to_work_area), nullptr);
    for (;;) {
        // Runs a nested main loop, so windows and posted work go on while the dialog is up.
        gint response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
        if (response != GTK_RESPONSE_ACCEPT)
            return std::nullopt;
        std::unique_ptr<GFile, GObjectUnref> file(gtk_file_chooser_get_file(chooser));
        if (!file)
            return std::nullopt;
        std::unique_ptr<gchar, GFree> local(g_file_get_path(file.get()));
        if (!local)
            return std::filesystem::path();
        std::filesystem::path chosen(local.get());
        const core::FileFilter* filter = nullptr;
        GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
        for (const auto& [gtk_filter, ours] : filters)
            if (gtk_filter == current)
                filter = ours;
        std::filesystem::path named = with_filter_extension(chosen, filter);
        std::error_code error;
        if (named == chosen || !std::filesystem::exists(named, error))
            return named;
        // The name with its extension is a file that exists, which GTK did not ask about:
        // the dialog comes back with that name, and saving it asks whether to replace it.
        gtk_file_chooser_set_current_name(chooser, named.filename().c_str());
    }
}

} // namespace

std::optional<std::filesystem::path> run_save_dialog_gtk(const core::SaveDialogOptions& options) {
    std::optional<std::filesystem::path> answer;
    run_on_main_sync([&] { answer = run_on_this_thread(options); });
    return answer;
}

} // namespace quilm::shell
