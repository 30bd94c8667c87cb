// Watches the tray host's panel on the screen and prints which state the program's tray
// icon shows, once at the start and again at every change, as
// "<milliseconds since the epoch> <state>": "idle" (the indigo application icon),
// "recording" (the red dot), "transcribing" (the yellow dot) or "none" (no icon drawn).
// It only reads pixels, as a user looks at the tray; it ends when its standard output
// closes, on a signal, or when the X connection goes.
//
//   tray_watch PANEL_WINDOW_ID [INTERVAL_MS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Rgb {
    int r, g, b;
};

struct Look {
    const char* state;
    Rgb colour;
};

// The application icon's background, the recording dot and the transcribing dot.
constexpr std::array<Look, 3> kLooks{{
    {"idle", {0x63, 0x66, 0xF1}},
    {"recording", {0xEF, 0x44, 0x44}},
    {"transcribing", {0xEA, 0xB3, 0x08}},
}};
// Fewer matching pixels than this is an edge or a blend, not an icon.
constexpr int kMinPixels = 30;
constexpr int kTolerance = 8;

bool near(int a, int b) {
    return std::abs(a - b) <= kTolerance;
}

// The state the panel shows now, or nullptr when it cannot be read.
const char* read_state(Display* display, Window panel) {
    Window root = DefaultRootWindow(display);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, panel, &attrs) || attrs.map_state != IsViewable)
        return "none";
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, panel, root, 0, 0, &x, &y, &child);
    // The root window's pixels, so every embedded icon counts whatever its own depth.
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image)
        return nullptr;
    std::array<int, kLooks.size()> counts{};
    for (int j = 0; j < attrs.height; ++j) {
        for (int i = 0; i < attrs.width; ++i) {
            unsigned long p = XGetPixel(image, i, j);
            int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            for (std::size_t k = 0; k < kLooks.size(); ++k)
                if (near(r, kLooks[k].colour.r) && near(g, kLooks[k].colour.g) &&
                    near(b, kLooks[k].colour.b))
                    ++counts[k];
        }
    }
    XDestroyImage(image);
    const char* state = "none";
    int best = kMinPixels - 1;
    for (std::size_t k = 0; k < kLooks.size(); ++k)
        if (counts[k] > best) {
            best = counts[k];
            state = kLooks[k].state;
        }
    return state;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tray_watch PANEL_WINDOW_ID [INTERVAL_MS]\n");
        return 2;
    }
    const Window panel = std::strtoul(argv[1], nullptr, 0);
    const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 5;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "tray_watch: cannot open the display\n");
        return 1;
    }
    std::string last;
    for (;;) {
        const char* state = read_state(display, panel);
        if (state && last != state) {
            last = state;
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            if (std::printf("%lld %s\n", static_cast<long long>(now), state) < 0 ||
                std::fflush(stdout) != 0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    XCloseDisplay(display);
    return 0;
}
