// X errors about windows of other clients that are gone. GDK looks at windows it does not
// own: the tooltip machinery, asked again whenever a tooltip changes (the tray's, at every
// change of the dictation's state), walks the windows under the pointer, other programs'
// among them. A window that is closed just then is gone before the server carries out the
// request, and GDK's own handler ends the program on such an error outside its traps. Here
// that error is logged and let go; every other error still goes to GDK's handler, which
// honours its error traps and ends the program on an error about a window of its own.
#include <gdk/gdkx.h>

#include "core/log.hpp"

// Xlibint.h (for the connection's resource-id base) defines min and max as macros, so it
// comes after every other header.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quilm::shell {

// Declared in gtk_shell_linux.hpp, which is not included here: Xlib defines Status as a
// macro.
void tolerate_gone_windows();

namespace {

constexpr std::string_view kTarget = "quilm_shell::gtk";

XErrorHandler g_gdk_handler = nullptr;

// Whether the resource was made by another client: every client's ids share a base of
// their own (`resource_base`, under `resource_mask`).
bool of_another_client(Display* display, XID resource) {
    return (resource & ~display->resource_mask) != display->resource_base;
}

int on_x_error(Display* display, XErrorEvent* error) {
    if ((error->error_code == BadWindow || error->error_code == BadDrawable) &&
        of_another_client(display, error->resourceid)) {
        core::log_info(kTarget,
                       "X error {} (request {}) about window 0x{:x} of another program, "
                       "which is gone: ignored",
                       static_cast<int>(error->error_code), static_cast<int>(error->request_code),
                       error->resourceid);
        return 0;
    }
    return g_gdk_handler ? g_gdk_handler(display, error) : 0;
}

} // namespace

void tolerate_gone_windows() {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        return;
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    if (previous != on_x_error)
        g_gdk_handler = previous;
}

} // namespace quilm::shell
