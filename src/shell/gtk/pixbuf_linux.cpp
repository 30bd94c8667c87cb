/*
 * Copies an icon's RGBA pixels into GBytes and wraps them as a GdkPixbuf with alpha, eight bits
 * per channel and width * 4 bytes per row.
 */
#include "shell/gtk/pixbuf_linux.hpp"

namespace quilm::shell {

Pixbuf icon_pixbuf(const core::Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The pixbuf keeps its own reference to the bytes, so dropping this one leaves the pixels
    // alive.
    g_bytes_unref(bytes);
    return Pixbuf(pixbuf);
}

} // namespace quilm::shell
