// The shell's windows: the handle the commands and the set-up move, show and hide a
// window by, and the window service of the pages.
#include <cstdint>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell_linux.hpp"
#include "shell/gtk/pixbuf_linux.hpp"
#include "shell/main_thread.hpp"
#include "shell/start_theme.hpp"

namespace quilm::shell {

// Wraps the callable in a std::function and hands it to run_on_main_sync, returning the Status
// that reports; the lambdas below capture by reference, which relies on the call returning only
// after the work has run.
template <class F> Status GtkWindowHandle::on_main(F&& f) {
    return run_on_main_sync(std::function<void()>(std::forward<F>(f)));
}

Status GtkWindowHandle::show() {
    return on_main([&] {
        // A hidden window is placed anew by the window manager when it is mapped
        // again; put it back where the user left it.
        if (restore_ && !gtk_widget_get_visible(GTK_WIDGET(window_)))
            gtk_window_move(window_, restore_->x, restore_->y);
        // Without a saved position (never hidden, or moved by set_position since), the window
        // manager places the window.
        gtk_widget_show(GTK_WIDGET(window_));
    });
}
Status GtkWindowHandle::hide() {
    return on_main([&] {
        // Only a visible window's position is saved, so hiding an already hidden window keeps the
        // position saved when it was first hidden.
        if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
            GdkPoint at{};
            gtk_window_get_position(window_, &at.x, &at.y);
            restore_ = at;
        }
        gtk_widget_hide(GTK_WIDGET(window_));
    });
}
Status GtkWindowHandle::unminimize() {
    return on_main([&] { gtk_window_deiconify(window_); });
}
Status GtkWindowHandle::set_focus() {
    return on_main([&] { gtk_window_present(window_); });
}
Status GtkWindowHandle::set_position(LogicalPosition p) {
    return on_main([&] {
        // GTK positions are in logical (application) pixels already.
        gtk_window_move(window_, static_cast<int>(p.x), static_cast<int>(p.y));
        // An explicit position replaces the one saved at hide, so a later show does not move the
        // window back.
        restore_.reset();
    });
}
Status GtkWindowHandle::set_icon(const core::Icon& icon) {
    // Rejects pixel data that is not exactly width × height RGBA quads before reaching the main
    // thread; the cast to size_t comes first so the product is computed in size_t. A 16×16 icon
    // needs 1024 bytes.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return std::unexpected(std::string("invalid icon size"));
    return on_main([&] { gtk_window_set_icon(window_, icon_pixbuf(icon).get()); });
}
std::expected<std::optional<Monitor>, std::string> GtkWindowHandle::current_monitor() {
    std::optional<Monitor> result;
    auto ran = on_main([&] {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        // A window not yet realized has no GdkWindow, so the primary monitor stands in, and
        // failing that the first monitor.
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                  : gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        // With no monitor at all the result is an empty optional, not an error.
        if (!monitor)
            return;
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        int scale = gdk_monitor_get_scale_factor(monitor);
        Monitor m;
        // GDK gives monitor geometry in logical pixels; the integer scale turns it into device
        // pixels: a 1920×1080 monitor at scale 2 reports 3840×2160 at twice its origin.
        m.x = geometry.x * scale;
        m.y = geometry.y * scale;
        m.width = static_cast<std::uint32_t>(geometry.width * scale);
        m.height = static_cast<std::uint32_t>(geometry.height * scale);
        m.scale_factor = scale;
        result = m;
    });
    // Only a failure to run the work on the main thread is an error.
    if (!ran)
        return std::unexpected(ran.error());
    return result;
}

void WindowService::invoke(ServiceCall& call) {
    if (call.command == "theme") {
        // The label is optional: a missing or unreadable one skips the check, a known one gets the
        // theme, an unknown one is rejected.
        auto label = call.arg("label", core::read_string);
        if (label && !shell_.entry(*label))
            return call.responder.reject(fmt::format("window not found: {}", *label));
        return call.responder.resolve(current_theme());
    }
    if (call.command == "set_start_theme") {
        auto theme = call.arg("theme", core::read_string);
        if (!theme)
            return call.responder.reject(theme.error());
        // An unknown theme text is rejected before the shell stores anything; a failure to keep
        // the choice is passed on as the rejection.
        auto word = start_theme_word(*theme);
        if (!word)
            return call.responder.reject(fmt::format("unknown start theme: {}", *theme));
        if (auto kept = shell_.set_start_theme(*word); !kept)
            return call.responder.reject(kept.error());
        return call.responder.resolve(nullptr);
    }
    // Every other command acts on the calling window, found by the call's window label.
    GtkShell::Entry* entry = shell_.entry(call.window_label);
    if (!entry)
        return call.responder.reject(fmt::format("window not found: {}", call.window_label));
    if (call.command == "start_dragging") {
        GtkWidget* widget = GTK_WIDGET(entry->window);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        GdkModifierType mask{};
        // The pointer's modifier mask tells whether button 1 is still held now; without a
        // GdkWindow or a pointer the drag is skipped too.
        if (gdk && pointer)
            gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
        // A press already released has nothing left to drag.
        if (!gdk || !pointer || !(mask & GDK_BUTTON1_MASK))
            return call.responder.resolve(nullptr);
        int x = 0, y = 0;
        // The move starts from the pointer's present root position, which may differ from where
        // the press was recorded.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        auto press = entry->view->last_press();
        // The recorded press time ties the move to that press for the window manager; without one,
        // GDK_CURRENT_TIME is used.
        gtk_window_begin_move_drag(entry->window, GDK_BUTTON_PRIMARY, x, y,
                                   press ? press->time : GDK_CURRENT_TIME);
        return call.responder.resolve(nullptr);
    }
    if (call.command == "internal_toggle_maximize") {
        // A window that cannot be resized is never maximised.
        if (entry->config.resizable) {
            if (gtk_window_is_maximized(entry->window))
                gtk_window_unmaximize(entry->window);
            else
                gtk_window_maximize(entry->window);
        }
        return call.responder.resolve(nullptr);
    }
    // Any other command is rejected as unsupported, named by its full name.
    call.responder.reject(unsupported_text(call.full_name));
}

} // namespace quilm::shell
