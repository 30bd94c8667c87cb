// Another application's system-wide shortcut: a passive grab of one key combination on the
// root window, with exactly the given modifiers and no lock variants. Prints "ready" once
// the server has granted it ("taken" when another client holds it) and keeps it until
// standard input closes.
//
// Usage: key_holder MODIFIERS KEY    for example: key_holder ctrl+alt k
#include <X11/Xlib.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool g_refused = false;

int on_error(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess)
        g_refused = true;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: key_holder MODIFIERS KEY\n");
        return 2;
    }
    unsigned modifiers = 0;
    std::string words = argv[1];
    for (std::size_t start = 0; start <= words.size();) {
        std::size_t plus = words.find('+', start);
        std::string word = words.substr(start, plus == std::string::npos ? plus : plus - start);
        if (word == "ctrl")
            modifiers |= ControlMask;
        else if (word == "alt")
            modifiers |= Mod1Mask;
        else if (word == "shift")
            modifiers |= ShiftMask;
        else if (word == "super")
            modifiers |= Mod4Mask;
        else {
            std::fprintf(stderr, "key_holder: unknown modifier %s\n", word.c_str());
            return 2;
        }
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "key_holder: cannot open the display\n");
        return 1;
    }
    KeySym sym = XStringToKeysym(argv[2]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (!code) {
        std::fprintf(stderr, "key_holder: no key %s\n", argv[2]);
        return 2;
    }
    XSetErrorHandler(on_error);
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display, False);
    std::printf("%s\n", g_refused ? "taken" : "ready");
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    XCloseDisplay(display);
    return g_refused ? 1 : 0;
}
