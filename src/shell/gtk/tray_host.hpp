// Whether a system-tray host (a panel that embeds tray icons) runs on a screen.
#pragma once

#include <gdk/gdk.h>

namespace quilm::shell {

// On X11: the tray host owns the selection _NET_SYSTEM_TRAY_S<screen number>. Other
// displays are taken to have one.
bool tray_host_present(GdkScreen* screen);

} // namespace quilm::shell
