/*
 * Tells whether a tray host runs on a screen: on X11 by asking the server whether anyone owns that
 * screen's tray selection, elsewhere always yes.
 */
#include "shell/gtk/tray_host.hpp"

#include <gdk/gdkx.h>
#include <string>

namespace quilm::shell {

bool tray_host_present(GdkScreen* screen) {
    GdkDisplay* display = gdk_screen_get_display(screen);
    if (!GDK_IS_X11_DISPLAY(display))
        return true;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    // With False, XInternAtom makes the atom when it is absent; an owner of None means no tray
    // host.
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

} // namespace quilm::shell
