// X errors in a private X session: one about a window of another program that is gone
// (closed just while GDK's connection asked about it, as GTK's tooltips do with the windows
// under the pointer) does not end the program; one about a window of the program's own still
// reaches GDK, whose error trap sees it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "tests/support/x_session.hpp"

namespace quilm::shell {
void tolerate_gone_windows(); // shell/gtk/gtk_shell_linux.hpp, which Xlib's macros keep out
}

using namespace quilm;

namespace {

// Where GDK's connection asks for a window's position on the root, untrapped.
bool translated(Display* display, Window window) {
    int x = 0, y = 0;
    Window child = None;
    const bool ok =
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XSync(display, False);
    return ok;
}

} // namespace

TEST(XErrors, AGoneWindowOfAnotherProgramIsLetGoAndOneOfItsOwnReachesGdk) {
    test::XSession x(false);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::tolerate_gone_windows();
    GdkDisplay* gdk = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk);

    // GDK's own handler ends the process here.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    Window theirs = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XSync(other, False);
    EXPECT_TRUE(translated(display, theirs));
    XDestroyWindow(other, theirs);
    XSync(other, False);
    EXPECT_FALSE(translated(display, theirs));
    XCloseDisplay(other);

    Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, own);
    gdk_x11_display_error_trap_push(gdk);
    EXPECT_FALSE(translated(display, own));
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);
}
