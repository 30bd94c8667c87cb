// Looks at the screen for the update test:
//   toast_probe shot FILE        the whole screen as a PNG
//   toast_probe toast X Y W H    in that rectangle (screen coordinates): "toast" when the
//                                notice's blue icon shows, else "none"; then, while its
//                                Install button (the primary colour) shows,
//                                "install CX CY", the button's centre.
#include <cstdio>
#include <cstdlib>
#include <gdk/gdk.h>
#include <string>

namespace {

bool blue(int r, int g, int b) {
    return b > 200 && g - r > 50 && g < 170;
}
bool primary(int r, int g, int b) {
    return b > 200 && std::abs(r - g) < 25 && b - g > 80;
}

} // namespace

int main(int argc, char** argv) {
    gdk_init(&argc, &argv);
    GdkWindow* root = gdk_get_default_root_window();
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "shot" && argc == 3) {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        GError* error = nullptr;
        if (!shot || !gdk_pixbuf_save(shot, argv[2], "png", &error, nullptr)) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (what != "toast" || argc != 6) {
        std::fprintf(stderr, "usage: toast_probe shot FILE | toast X Y W H\n");
        return 2;
    }
    int x0 = std::atoi(argv[2]), y0 = std::atoi(argv[3]), w = std::atoi(argv[4]),
        h = std::atoi(argv[5]);
    GdkPixbuf* area = gdk_pixbuf_get_from_window(root, x0, y0, w, h);
    if (!area)
        return 1;
    const guchar* pixels = gdk_pixbuf_get_pixels(area);
    int stride = gdk_pixbuf_get_rowstride(area), channels = gdk_pixbuf_get_n_channels(area);
    int blues = 0, primaries = 0, min_x = w, max_x = -1, min_y = h, max_y = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (blue(p[0], p[1], p[2]))
                ++blues;
            if (primary(p[0], p[1], p[2])) {
                ++primaries;
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            }
        }
    std::printf("%s\n", blues >= 8 ? "toast" : "none");
    if (primaries >= 100)
        std::printf("install %d %d\n", x0 + (min_x + max_x) / 2, y0 + (min_y + max_y) / 2);
    return 0;
}
