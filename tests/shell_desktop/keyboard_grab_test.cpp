// The keyboard grab in a private X session: another client holds Ctrl+Alt+K system-wide
// (a passive grab on the root window, as a desktop shortcut does); while Quilm's window in
// front holds the keyboard, the combination reaches that window instead.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <chrono>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <thread>

#include "shell/keyboard_grab.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/spin_main_loop.hpp"
#include "tests/support/x_session.hpp"

using namespace quilm;
using namespace std::chrono_literals;

namespace {

using test::spin_until;

// The other application: its own connection, its passive grab, the presses it receives.
struct Holder {
    Holder() : display(XOpenDisplay(nullptr)) {
        code = XKeysymToKeycode(display, XK_k);
        XGrabKey(display, code, ControlMask | Mod1Mask, DefaultRootWindow(display), False,
                 GrabModeAsync, GrabModeAsync);
        XSync(display, False);
    }
    ~Holder() { XCloseDisplay(display); }
    int presses() {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress)
                ++seen;
        }
        return seen;
    }
    Display* display;
    KeyCode code = 0;
    int seen = 0;
};

// Types Ctrl+Alt+K through XTest on a connection of its own.
void press_ctrl_alt_k(Display* display) {
    const KeyCode keys[] = {XKeysymToKeycode(display, XK_Control_L),
                            XKeysymToKeycode(display, XK_Alt_L), XKeysymToKeycode(display, XK_k)};
    for (KeyCode key : keys)
        XTestFakeKeyEvent(display, key, True, CurrentTime);
    for (int i = 2; i >= 0; --i)
        XTestFakeKeyEvent(display, keys[i], False, CurrentTime);
    XSync(display, False);
}

gboolean count_k(GtkWidget*, GdkEventKey* event, gpointer presses) {
    if (gdk_keyval_to_lower(event->keyval) == GDK_KEY_k && (event->state & GDK_CONTROL_MASK) &&
        (event->state & GDK_MOD1_MASK))
        ++*static_cast<int*>(presses);
    return TRUE;
}

} // namespace

TEST(KeyboardGrab, TakesACombinationAnotherApplicationHoldsForTheWindowInFrontAndGivesItBack) {
    test::XSession x;
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::mark_main_thread();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    int window_presses = 0;
    g_signal_connect(window, "key-press-event", G_CALLBACK(count_k), &window_presses);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 10s))
        << "the window never became active";

    Holder holder;
    Display* typist = XOpenDisplay(nullptr);
    auto grab = shell::make_keyboard_grab();
    // Each press goes to exactly one of the two; wait for it to arrive somewhere.
    auto press_reaches = [&](const char* who) {
        const int before_window = window_presses, before_holder = holder.presses();
        press_ctrl_alt_k(typist);
        EXPECT_TRUE(spin_until(
            [&] { return window_presses > before_window || holder.presses() > before_holder; }, 5s))
            << "the press reached nobody";
        spin_until([] { return false; }, 100ms);
        const bool to_window =
            window_presses == before_window + 1 && holder.presses() == before_holder;
        const bool to_holder =
            holder.presses() == before_holder + 1 && window_presses == before_window;
        return std::string(who) == "window" ? to_window : to_holder;
    };

    EXPECT_TRUE(press_reaches("holder")) << "without the grab the other application has it";
    ASSERT_TRUE(grab->grab(shell::kKeyboardGrabLimit));
    EXPECT_TRUE(press_reaches("window")) << "with the grab the window in front has it";
    grab->release();
    EXPECT_TRUE(press_reaches("holder")) << "after the release it goes back";

    // A grab never released ends by itself at its limit.
    ASSERT_TRUE(grab->grab(1500ms));
    EXPECT_TRUE(press_reaches("window"));
    spin_until([] { return false; }, 2000ms);
    EXPECT_TRUE(press_reaches("holder")) << "the grab outlived its limit";

    // Runs the main loop until `at` after `start`.
    auto run_until = [](std::chrono::steady_clock::time_point start, std::chrono::milliseconds at) {
        spin_until([&] { return std::chrono::steady_clock::now() - start >= at; }, at + 1s);
    };
    // Grabbing again while the keyboard is held is the same capture: it still ends at the
    // first grab's limit, however often the page grabs again.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(grab->grab(3000ms));
    run_until(start, 1000ms);
    ASSERT_TRUE(grab->grab(3000ms));
    EXPECT_TRUE(press_reaches("window")) << "the grab again let the keyboard go";
    run_until(start, 2000ms);
    ASSERT_TRUE(grab->grab(3000ms));
    run_until(start, 3800ms);
    EXPECT_TRUE(press_reaches("holder")) << "grabbing again held the keyboard past the limit";

    // A release ends the capture: the next grab has its whole limit again.
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(grab->grab(2000ms));
    run_until(start, 1000ms);
    grab->release();
    ASSERT_TRUE(grab->grab(2000ms));
    run_until(start, 2400ms);
    EXPECT_TRUE(press_reaches("window")) << "a new capture ended at the old one's limit";
    grab->release();

    // No window of the program in front: nothing is taken, and the page learns why.
    const Window ours = GDK_WINDOW_XID(gtk_widget_get_window(window));
    gtk_widget_hide(window);
    ASSERT_TRUE(spin_until([&] { return !gtk_window_is_active(GTK_WINDOW(window)); }, 5s));
    // The focus passes from our window to its frame, which reverts to nothing when the
    // window manager takes it down, and only then to the window manager's own window: a
    // key pressed while the focus is nothing reaches no one, grab or not. So wait until it
    // is on a window that is not ours and would revert somewhere.
    ASSERT_TRUE(spin_until(
        [&] {
            Window focus = None;
            int revert = RevertToNone;
            XGetInputFocus(typist, &focus, &revert);
            return focus != None && focus != ours && revert != RevertToNone;
        },
        5s))
        << "the focus never settled after the window was hidden";
    auto refused = grab->grab(shell::kKeyboardGrabLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't grab the keyboard: no window of Quilm is in front");
    EXPECT_TRUE(press_reaches("holder"));

    XCloseDisplay(typist);
    gtk_widget_destroy(window);
}
