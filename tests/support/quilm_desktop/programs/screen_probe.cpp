// Looks at the screen as a user does and reports what it sees, for the desktop tests:
//
//   screen_probe grab X Y W H FILE.png        the screen's pixels in that rectangle
//   screen_probe frames X Y W H MS EVERY DIR  grabs the rectangle every EVERY ms for MS ms,
//                                             as DIR/frame-NNN.png, and prints for each
//                                             "<ms since the first> <light %>"
//   screen_probe diff A.png B.png [X Y W H]   compares two grabs (or that part of them):
//                                             prints "<pixels differing> <largest channel
//                                             difference> <X Y W H of the box around the
//                                             differing pixels>" (the box "0 0 0 0" when
//                                             none differ), a pixel differing when one of
//                                             its channels differs by more than 16
//   screen_probe light FILE.png [X Y W H]     the share of light pixels (luminance above
//                                             160 of 255), in percent
//   screen_probe colour FILE.png X Y          the colour of that pixel, as "#rrggbb"
//   screen_probe close WINDOW                 asks the window manager to close the window,
//                                             as its title bar's close button does
//
// The pixels are the root window's, so with a compositor they are what the screen shows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>
#include <thread>

namespace {

constexpr int kChannelTolerance = 16;
constexpr double kLightLuminance = 160;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

int usage() {
    std::fprintf(stderr, "usage: screen_probe grab|frames|diff|light|colour|close ...\n");
    return 2;
}

Rect rect_from(char** argv) {
    return {std::atoi(argv[0]), std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])};
}

GdkPixbuf* grab(Display* display, const Rect& r) {
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), r.x, r.y, static_cast<unsigned>(r.w),
                  static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
    if (!image)
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, r.w, r.h);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int j = 0; j < r.h; ++j)
        for (int i = 0; i < r.w; ++i) {
            unsigned long p = XGetPixel(image, i, j);
            guchar* out = pixels + j * stride + i * 3;
            out[0] = (p >> 16) & 0xff;
            out[1] = (p >> 8) & 0xff;
            out[2] = p & 0xff;
        }
    XDestroyImage(image);
    return pixbuf;
}

bool save(GdkPixbuf* pixbuf, const std::string& file) {
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
        std::fprintf(stderr, "screen_probe: cannot write %s: %s\n", file.c_str(), error->message);
        g_error_free(error);
        return false;
    }
    return true;
}

GdkPixbuf* load(const char* file) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file, &error);
    if (!pixbuf) {
        std::fprintf(stderr, "screen_probe: cannot read %s: %s\n", file, error->message);
        g_error_free(error);
    }
    return pixbuf;
}

const guchar* pixel(GdkPixbuf* pixbuf, int x, int y) {
    return gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
           x * gdk_pixbuf_get_n_channels(pixbuf);
}

Rect whole(GdkPixbuf* pixbuf) {
    return {0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
}

bool inside(GdkPixbuf* pixbuf, const Rect& r) {
    return r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 &&
           r.x + r.w <= gdk_pixbuf_get_width(pixbuf) && r.y + r.h <= gdk_pixbuf_get_height(pixbuf);
}

double light_percent(GdkPixbuf* pixbuf, const Rect& r) {
    long light = 0;
    for (int j = r.y; j < r.y + r.h; ++j)
        for (int i = r.x; i < r.x + r.w; ++i) {
            const guchar* p = pixel(pixbuf, i, j);
            if (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2] > kLightLuminance)
                ++light;
        }
    return 100.0 * static_cast<double>(light) / (static_cast<double>(r.w) * r.h);
}

int command_grab(Display* display, char** argv) {
    GdkPixbuf* pixbuf = grab(display, rect_from(argv));
    if (!pixbuf)
        return 1;
    bool ok = save(pixbuf, argv[4]);
    g_object_unref(pixbuf);
    return ok ? 0 : 1;
}

int command_frames(Display* display, char** argv) {
    const Rect r = rect_from(argv);
    const auto span = std::chrono::milliseconds(std::atoi(argv[4]));
    const auto every = std::chrono::milliseconds(std::atoi(argv[5]));
    const std::string dir = argv[6];
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; std::chrono::steady_clock::now() - start < span; ++n) {
        const auto at = std::chrono::steady_clock::now();
        GdkPixbuf* pixbuf = grab(display, r);
        if (!pixbuf)
            return 1;
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%03d.png", n);
        const bool ok = save(pixbuf, dir + name);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
        std::printf("%lld %.1f\n", static_cast<long long>(ms),
                    light_percent(pixbuf, whole(pixbuf)));
        std::fflush(stdout);
        g_object_unref(pixbuf);
        if (!ok)
            return 1;
        std::this_thread::sleep_until(at + every);
    }
    return 0;
}

int command_diff(int argc, char** argv) {
    GdkPixbuf* a = load(argv[0]);
    GdkPixbuf* b = a ? load(argv[1]) : nullptr;
    if (!a || !b)
        return 1;
    const Rect r = argc >= 6 ? rect_from(argv + 2) : whole(a);
    if (!inside(a, r) || !inside(b, r)) {
        std::fprintf(stderr, "screen_probe: the rectangle lies outside the images\n");
        return 1;
    }
    long differing = 0;
    int largest = 0;
    int left = r.x + r.w, top = r.y + r.h, right = r.x - 1, bottom = r.y - 1;
    for (int j = r.y; j < r.y + r.h; ++j)
        for (int i = r.x; i < r.x + r.w; ++i) {
            const guchar* p = pixel(a, i, j);
            const guchar* q = pixel(b, i, j);
            int worst = 0;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(p[c]) - int(q[c])));
            largest = std::max(largest, worst);
            if (worst > kChannelTolerance) {
                ++differing;
                left = std::min(left, i);
                top = std::min(top, j);
                right = std::max(right, i);
                bottom = std::max(bottom, j);
            }
        }
    if (differing == 0)
        left = top = right = bottom = -1;
    std::printf("%ld %d %d %d %d %d\n", differing, largest, std::max(left, 0), std::max(top, 0),
                right - left + (differing ? 1 : 0), bottom - top + (differing ? 1 : 0));
    g_object_unref(a);
    g_object_unref(b);
    return 0;
}

int command_light(int argc, char** argv) {
    GdkPixbuf* pixbuf = load(argv[0]);
    if (!pixbuf)
        return 1;
    const Rect r = argc >= 5 ? rect_from(argv + 1) : whole(pixbuf);
    if (!inside(pixbuf, r)) {
        std::fprintf(stderr, "screen_probe: the rectangle lies outside the image\n");
        return 1;
    }
    std::printf("%.1f\n", light_percent(pixbuf, r));
    g_object_unref(pixbuf);
    return 0;
}

int command_colour(char** argv) {
    GdkPixbuf* pixbuf = load(argv[0]);
    if (!pixbuf)
        return 1;
    const Rect r{std::atoi(argv[1]), std::atoi(argv[2]), 1, 1};
    const bool ok = inside(pixbuf, r);
    if (ok) {
        const guchar* p = pixel(pixbuf, r.x, r.y);
        std::printf("#%02x%02x%02x\n", p[0], p[1], p[2]);
    } else {
        std::fprintf(stderr, "screen_probe: the pixel lies outside the image\n");
    }
    g_object_unref(pixbuf);
    return ok ? 0 : 1;
}

int command_close(Display* display, char** argv) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::strtoul(argv[0], nullptr, 0);
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // from a pager or a task bar, as a user's request
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    argc -= 2;
    argv += 2;
    if (command == "diff")
        return argc >= 2 ? command_diff(argc, argv) : usage();
    if (command == "light")
        return argc >= 1 ? command_light(argc, argv) : usage();
    if (command == "colour")
        return argc >= 3 ? command_colour(argv) : usage();

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "screen_probe: cannot open the display\n");
        return 1;
    }
    int status;
    if (command == "grab" && argc >= 5)
        status = command_grab(display, argv);
    else if (command == "frames" && argc >= 7)
        status = command_frames(display, argv);
    else if (command == "close" && argc >= 1)
        status = command_close(display, argv);
    else
        status = usage();
    XCloseDisplay(display);
    return status;
}
