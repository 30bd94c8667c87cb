#include "shell/gtk/save_dialog_linux.hpp"

#include <algorithm>
#include <gtk/gtk.h>
#include <memory>
#include <system_error>

#include "core/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/save_dialog.hpp"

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

// How often the dialog is fitted while it is shown: a window manager that answers each fit
// with a place of its own (a screen smaller than the dialog can be) is then left its way.
constexpr int kMaxFits = 3;

struct Fitting {
    int fits = 0;
    bool settled = false; // its frame has been inside the work area once
};

bool inside(const GdkRectangle& frame, const ScreenRect& area) {
    return frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
           frame.y + frame.height <= area.y + area.height;
}

// GTK sizes the dialog as it maps it, to the size it had when last closed or to its natural
// size, either of which may be larger than the screen less its panels, and a window manager
// adds its frame around that and places it: whenever the whole frame is not inside that area,
// the dialog is made to fit, its decorations counted. Once the frame was inside, only a
// dialog grown larger than the area is fitted again, so a place the user drags it to stays.
void fit_to_work_area(GtkWidget* widget, Fitting& fitting) {
    GdkWindow* window = gtk_widget_get_window(widget);
    // Until the window system has mapped it, a window manager may still add its frame.
    if (!window || (gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN) ||
        fitting.fits >= kMaxFits)
        return;
    auto area = work_area_for(widget);
    if (!area || area->width <= 0 || area->height <= 0)
        return;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    if (inside(frame, *area)) {
        fitting.settled = true;
        return;
    }
    if (fitting.settled && frame.width <= area->width && frame.height <= area->height)
        return;
    const int decoration_width = std::max(0, frame.width - gdk_window_get_width(window));
    const int decoration_height = std::max(0, frame.height - gdk_window_get_height(window));
    GtkRequisition least{};
    gtk_widget_get_preferred_size(widget, &least, nullptr);
    ScreenRect place = fit_save_dialog(frame.width, frame.height, least.width + decoration_width,
                                       least.height + decoration_height, *area);
    ++fitting.fits;
    gtk_window_resize(GTK_WINDOW(widget), place.width - decoration_width,
                      place.height - decoration_height);
    // The place of the frame's top left corner (the window's gravity is north-west).
    gtk_window_move(GTK_WINDOW(widget), place.x, place.y);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    fit_to_work_area(widget, *static_cast<Fitting*>(data));
    return FALSE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    fit_to_work_area(widget, *static_cast<Fitting*>(data));
    return FALSE;
}

std::optional<std::filesystem::path> run_on_this_thread(const core::SaveDialogOptions& options,
                                                        GtkWindow* parent) {
    // The plain GTK dialog rather than GtkFileChooserNative: outside a sandbox that one shows
    // this same dialog, but keeps its window out of reach, and so its size. Transient for
    // the window it was asked from, the window manager keeps it above that window and
    // places it there.
    Fitting fitting; // outlives the dialog, whose handlers use it
    std::unique_ptr<GtkWidget, WidgetDestroy> dialog(gtk_file_chooser_dialog_new(
        options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Save", GTK_RESPONSE_ACCEPT, nullptr));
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
    g_signal_connect(dialog.get(), "configure-event", G_CALLBACK(on_configure), &fitting);
    g_signal_connect(dialog.get(), "map-event", G_CALLBACK(on_map), &fitting);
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

std::optional<std::filesystem::path> run_save_dialog_gtk(const core::SaveDialogOptions& options,
                                                         GtkWindow* parent) {
    std::optional<std::filesystem::path> answer;
    if (auto ran = run_on_main_sync([&] { answer = run_on_this_thread(options, parent); }); !ran)
        core::log_warn("quilm_desktop_lib::shell", "the save dialog could not be shown: {}",
                       ran.error());
    return answer;
}

} // namespace quilm::shell
