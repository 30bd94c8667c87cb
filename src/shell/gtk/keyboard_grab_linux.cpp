// The keyboard grab through GDK's seat, for the toplevel window of this program that has
// the focus; with owner events, so the keys go to that window's focused widget (the web
// view) as usual.
#include <algorithm>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/keyboard_grab.hpp"
#include "shell/main_thread.hpp"

namespace quilm::shell {

namespace {

const char* grab_failure_text(GdkGrabStatus status) {
    switch (status) {
    case GDK_GRAB_ALREADY_GRABBED:
        return "another application holds it";
    case GDK_GRAB_NOT_VIEWABLE:
        return "the window is not shown";
    case GDK_GRAB_FROZEN:
        return "it is frozen by another grab";
    case GDK_GRAB_INVALID_TIME:
        return "the request came too late";
    default:
        return "the display refused it";
    }
}

GtkWindow* active_toplevel() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* active = nullptr;
    for (GList* w = windows; w && !active; w = w->next)
        if (gtk_window_is_active(GTK_WINDOW(w->data)))
            active = GTK_WINDOW(w->data);
    g_list_free(windows);
    return active;
}

class GdkKeyboardGrab : public KeyboardGrab {
public:
    // Off the main thread only at the program's end, when the display goes anyway; the
    // timer must not outlive the grab either way.
    ~GdkKeyboardGrab() override {
        if (on_main_thread())
            release_here();
        else if (timer_)
            g_source_remove(timer_);
    }

    std::expected<void, std::string> grab(std::chrono::milliseconds limit) override {
        std::expected<void, std::string> result;
        if (auto ran = run_on_main_sync([&] { result = grab_here(limit); }); !ran)
            return std::unexpected(ran.error());
        return result;
    }

    // When the main loop cannot take the release, the grab's own limit ends it there, and
    // a loop that has ended holds no grab.
    void release() override {
        (void)run_on_main_sync([&] { release_here(); });
    }

private:
    // A grab while the keyboard is held is the same capture: the keyboard is taken again
    // for the window now in front, and the capture still ends at the first grab's limit (or
    // sooner, when this one's limit is shorter). Otherwise a page grabbing again and again
    // would hold the keyboard for ever.
    std::expected<void, std::string> grab_here(std::chrono::milliseconds limit) {
        const gint64 now = g_get_monotonic_time();
        const gint64 requested = now + static_cast<gint64>(limit.count()) * 1000;
        const gint64 deadline = seat_ ? std::min(deadline_, requested) : requested;
        release_here();
        GtkWindow* window = active_toplevel();
        GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        if (!gdk)
            return std::unexpected(std::string("Couldn't grab the keyboard: no window of Quilm "
                                               "is in front"));
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
        const GdkGrabStatus status = gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE,
                                                   nullptr, nullptr, nullptr, nullptr);
        if (status != GDK_GRAB_SUCCESS)
            return std::unexpected(
                fmt::format("Couldn't grab the keyboard: {}", grab_failure_text(status)));
        seat_ = GDK_SEAT(g_object_ref(seat));
        deadline_ = deadline;
        // Rounded up: the timer never fires before the deadline, so it always ends the grab.
        const gint64 left_ms = std::max<gint64>(0, (deadline - now + 999) / 1000);
        timer_ = g_timeout_add(static_cast<guint>(left_ms), on_limit, this);
        return {};
    }

    void release_here() {
        if (timer_) {
            g_source_remove(timer_);
            timer_ = 0;
        }
        if (seat_) {
            gdk_seat_ungrab(seat_);
            // Done once the server has it: a key pressed right after the release goes to
            // whoever would have had it without the grab.
            gdk_display_sync(gdk_seat_get_display(seat_));
            g_object_unref(seat_);
            seat_ = nullptr;
        }
    }

    static gboolean on_limit(gpointer self) {
        auto* grab = static_cast<GdkKeyboardGrab*>(self);
        grab->timer_ = 0;
        grab->release_here();
        return G_SOURCE_REMOVE;
    }

    GdkSeat* seat_ = nullptr;
    guint timer_ = 0;
    gint64 deadline_ = 0; // monotonic, in microseconds, while held
};

} // namespace

std::shared_ptr<KeyboardGrab> make_keyboard_grab() {
    return std::make_shared<GdkKeyboardGrab>();
}

} // namespace quilm::shell
