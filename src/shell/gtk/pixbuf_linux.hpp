// An icon's RGBA pixels as a GdkPixbuf, for window and tray icons.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>

#include "core/icon.hpp"

namespace quilm::shell {

struct PixbufDeleter {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// The pixbuf holds its own copy of the pixels; `icon.rgba` must hold width * height * 4
// bytes.
Pixbuf icon_pixbuf(const core::Icon& icon);

} // namespace quilm::shell
