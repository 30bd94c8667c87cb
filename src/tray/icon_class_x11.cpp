/*
 * Sets WM_CLASS through Xlib on the status icon's existing X window. It does nothing off X11, or
 * while the icon has no window.
 */
#include "tray/icon_class_x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quilm::tray {

void set_icon_window_class(GtkStatusIcon* icon, const std::string& name) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    auto xid = static_cast<Window>(gtk_status_icon_get_x11_window_id(icon));
    if (!xid)
        return;
    // The name serves as both res_name and res_class. The casts are there only because
    // XClassHint's fields are non-const.
    XClassHint hint{const_cast<char*>(name.c_str()), const_cast<char*>(name.c_str())};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
}

} // namespace quilm::tray

G_GNUC_END_IGNORE_DEPRECATIONS
