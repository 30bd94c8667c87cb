// A clipboard manager as a desktop runs one (the freedesktop ClipboardManager protocol):
// it owns the CLIPBOARD_MANAGER selection; when a program that ends asks it to save its
// clipboard (the SAVE_TARGETS target), it reads the program's CLIPBOARD as UTF-8 text, then
// owns CLIPBOARD itself and gives that text to whoever asks, so the text outlives the
// program. Prints "ready" once it owns CLIPBOARD_MANAGER and "saved N bytes" after each
// save, one line each; runs until it is ended. Exit 1 when the display cannot be opened or
// the selection is another client's.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

Display* display = nullptr;
Window window = 0;
Atom manager, save_targets, clipboard, utf8, targets, saved_property;

// The next event for our window of that type, waited for at most five seconds.
bool next_event(int type, XEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (XCheckTypedWindowEvent(display, window, type, &event))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
        XPending(display);
    }
}

// The program's clipboard as UTF-8 text; false when it gave none within five seconds.
bool read_clipboard(Time time, std::string& text) {
    XConvertSelection(display, clipboard, utf8, saved_property, window, time);
    XEvent event;
    if (!next_event(SelectionNotify, event) || event.xselection.property == None)
        return false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, saved_property, 0, 1 << 24, True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
        return false;
    text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return true;
}

void answer(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

} // namespace

int main() {
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "clipboard_manager: cannot open the display\n");
        return 1;
    }
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    save_targets = XInternAtom(display, "SAVE_TARGETS", False);
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    utf8 = XInternAtom(display, "UTF8_STRING", False);
    targets = XInternAtom(display, "TARGETS", False);
    saved_property = XInternAtom(display, "QUILM_TEST_SAVED", False);
    XSetSelectionOwner(display, manager, window, CurrentTime);
    if (XGetSelectionOwner(display, manager) != window) {
        std::fprintf(stderr, "clipboard_manager: CLIPBOARD_MANAGER belongs to another client\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string text;
    bool holding = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
            holding = false;
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            const Atom property = request.property == None ? request.target : request.property;
            if (request.selection == manager && request.target == save_targets) {
                std::string got;
                if (read_clipboard(request.time, got)) {
                    text = got;
                    XSetSelectionOwner(display, clipboard, window, CurrentTime);
                    holding = XGetSelectionOwner(display, clipboard) == window;
                    std::printf("saved %zu bytes\n", text.size());
                    std::fflush(stdout);
                }
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                nullptr, 0);
                answer(request, property);
            } else if (request.selection == clipboard && holding && request.target == targets) {
                const Atom offered[] = {targets, utf8, XA_STRING};
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 3);
                answer(request, property);
            } else if (request.selection == clipboard && holding &&
                       (request.target == utf8 || request.target == XA_STRING)) {
                XChangeProperty(display, request.requestor, property, request.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
                answer(request, property);
            } else {
                answer(request, None);
            }
        }
    }
}
