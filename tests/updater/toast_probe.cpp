// The update test's screenshots (the notices and the pages are read through the
// accessibility bus instead):
//   toast_probe shot FILE        the whole screen as a PNG
#include <cstdio>
#include <gdk/gdk.h>
#include <string>

int main(int argc, char** argv) {
    gdk_init(&argc, &argv);
    std::string what = argc > 1 ? argv[1] : "";
    if (what != "shot" || argc != 3) {
        std::fprintf(stderr, "usage: toast_probe shot FILE\n");
        return 2;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    GError* error = nullptr;
    if (!shot || !gdk_pixbuf_save(shot, argv[2], "png", &error, nullptr)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
