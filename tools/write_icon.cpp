// Writes the application icon, as the program draws it, to <folder>/<size>.png for each
// size given.
#include <cstdio>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>

#include "manifest/app_description.hpp"

// The first argument is the output folder and each further one a pixel size, e.g. "32" writes
// FOLDER/32.png.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quilm_icon FOLDER SIZE...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        // std::stoi throws on text that is not a number.
        int size = std::stoi(argv[i]);
        auto icon = quilm::manifest::make_application_icon(static_cast<std::uint32_t>(size));
        // The pixbuf reads icon.rgba in place, so icon must outlive the save; RGBA rows are size *
        // 4 bytes.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     size, size, size * 4, nullptr, nullptr);
        std::string path = std::string(argv[1]) + "/" + argv[i] + ".png";
        GError* error = nullptr;
        if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error->message);
            return 1;
        }
        g_object_unref(pixbuf);
    }
    return 0;
}
