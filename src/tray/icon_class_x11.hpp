// The tray icon's window carries the tray id as its class (WM_CLASS), which tray hosts
// may sort their icons by. gtk_status_icon_set_name cannot give it without a fault: the
// icon's window exists from the icon's construction on, so it destroys that window and
// makes another while the tray host embeds the first, and GDK then takes a map it never
// saw the window leave ("gdk_window_thaw_toplevel_updates: assertion ... failed"). Here
// the class is set on the one window the host embeds. A file of its own, so that Xlib's
// macros (Status, None, Bool) stay out of the rest of the tray.
#pragma once

#include <gtk/gtk.h>
#include <string>

namespace quilm::tray {

// On the main thread; does nothing off X11.
void set_icon_window_class(GtkStatusIcon* icon, const std::string& name);

} // namespace quilm::tray
