// The X11 backend of the paste: Xlib for the focus, the window's class and the key state,
// XRes for the process that owns a window (_NET_WM_PID where the server cannot tell),
// XTest for the synthesized keys.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "paste/paste.hpp"

// Xlibint.h (for the per-connection error hook) defines min and max as macros, so the X
// headers come after every standard header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef min
#undef max

namespace quilm::paste {

namespace {

// X errors of the connections the paste opens are kept per connection and never reach the
// process-wide handler (GTK's in the running program; elsewhere Xlib's default, which ends
// the process). Each connection is used by one thread only.
std::mutex g_error_mutex;
std::map<Display*, int*> g_error_slots;

Bool keep_x_error(Display* display, XErrorEvent* event, xError*) {
    std::lock_guard lock(g_error_mutex);
    auto it = g_error_slots.find(display);
    if (it != g_error_slots.end() && *it->second == 0)
        *it->second = event->error_code;
    return False; // handled here
}

struct KeySymFor {
    VirtualKey vk;
    KeySym sym;
};
constexpr KeySymFor kKeySyms[] = {
    {kVkLShift, XK_Shift_L},     {kVkRShift, XK_Shift_R}, {kVkLControl, XK_Control_L},
    {kVkRControl, XK_Control_R}, {kVkLMenu, XK_Alt_L},    {kVkRMenu, XK_Alt_R},
    {kVkLWin, XK_Super_L},       {kVkRWin, XK_Super_R},   {kVkV, XK_v},
    {kVkInsert, XK_Insert},
};

// The error code of a send that could not start (no display, no XTest, a key without a
// keycode): X has no error of its own for these.
constexpr std::uint32_t kNotSent = 0;

class X11Backend final : public PasteBackend {
public:
    X11Backend() : display_(XOpenDisplay(nullptr)) {
        if (!display_)
            return;
        {
            std::lock_guard lock(g_error_mutex);
            g_error_slots[dpy()] = &x_error_;
        }
        for (int code = 1; code < 256; ++code)
            XESetWireToError(dpy(), code, keep_x_error);

        int event_base = 0, error_base = 0, major = 0, minor = 0;
        has_xtest_ = XTestQueryExtension(dpy(), &event_base, &error_base, &major, &minor);
        int res_major = 0, res_minor = 0;
        has_xres_ = XResQueryExtension(dpy(), &event_base, &error_base) &&
                    XResQueryVersion(dpy(), &res_major, &res_minor) &&
                    (res_major > 1 || (res_major == 1 && res_minor >= 2));
        net_active_window_ = XInternAtom(dpy(), "_NET_ACTIVE_WINDOW", False);
        net_wm_pid_ = XInternAtom(dpy(), "_NET_WM_PID", False);
        wm_state_ = XInternAtom(dpy(), "WM_STATE", False);
        load_keycodes();
    }

    ~X11Backend() override {
        if (!display_)
            return;
        Display* display = display_.get();
        display_.reset(); // may still report errors into x_error_
        std::lock_guard lock(g_error_mutex);
        g_error_slots.erase(display);
    }

    X11Backend(const X11Backend&) = delete;
    X11Backend& operator=(const X11Backend&) = delete;

    Foreground foreground_window() override {
        if (!display_)
            return {};
        // A window manager names the active window; None there means none is active, and
        // the window manager keeps the focus where typed keys reach no application.
        if (auto active = window_property(DefaultRootWindow(dpy()), net_active_window_)) {
            if (*active == None)
                return {.window = std::nullopt, .none = true};
            return {.window = static_cast<WindowHandle>(*active)};
        }
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy(), &focus, &revert);
        if (focus == None || focus == PointerRoot)
            return {};
        return {.window = static_cast<WindowHandle>(focus)};
    }

    std::uint32_t window_process_id(WindowHandle handle) override {
        if (!display_)
            return 0;
        Window window = static_cast<Window>(handle);
        // A window that is gone has no owner: XRes would name whichever client now holds
        // its id's slot, which may be this very connection.
        if (!exists(window))
            return 0;
        // _NET_WM_PID is read only where the server cannot name the client's process (a
        // connection over TCP, or a server without XRes).
        std::uint32_t server_pid = client_pid(window);
        std::optional<std::uint32_t> published;
        if (server_pid == 0)
            published = up_to_client(
                window, [this](Window w) { return cardinal_property(w, net_wm_pid_); });
        return window_owner_pid(server_pid, published);
    }

    std::string window_class(WindowHandle handle) override {
        if (!display_)
            return {};
        auto name =
            up_to_client(static_cast<Window>(handle), [this](Window w) { return class_name(w); });
        return name.value_or(std::string());
    }

    std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

    ElevationResult own_elevation() override { return ::geteuid() == 0; }

    ElevationResult target_elevation(std::uint32_t pid) override {
        return elevation_from_status_file("/proc/" + std::to_string(pid) + "/status");
    }

    bool other_keys_held() override {
        if (!display_)
            return false;
        if (modifier_codes_.empty()) {
            modifier_codes_.assign(256, false);
            if (XModifierKeymap* map = XGetModifierMapping(dpy())) {
                for (int i = 0; i < 8 * map->max_keypermod; ++i)
                    modifier_codes_[map->modifiermap[i]] = true;
                XFreeModifiermap(map);
            }
        }
        char keys[32] = {};
        XQueryKeymap(dpy(), keys);
        for (int code = 8; code < 256; ++code)
            if (!modifier_codes_[code] && (keys[code / 8] & (1 << (code % 8))))
                return true;
        return false;
    }

    std::vector<VirtualKey> held_modifier_keys(std::span<const VirtualKey> keys) override {
        std::vector<VirtualKey> held;
        held_codes_.clear();
        if (!display_)
            return held;
        char map[32] = {};
        XQueryKeymap(dpy(), map);
        for (VirtualKey vk : keys) {
            auto it = keycodes_.find(vk);
            if (it == keycodes_.end())
                continue;
            for (KeyCode code : it->second) {
                if (map[code / 8] & (1 << (code % 8)))
                    held_codes_[vk].push_back(code);
            }
            if (held_codes_.contains(vk))
                held.push_back(vk);
        }
        return held;
    }

    SendResult send_inputs(std::span<const KeyRecord> records) override {
        if (!display_ || !has_xtest_)
            return {0, kNotSent};
        // Every keycode is found before anything is sent, so a key without one never
        // leaves left Ctrl pressed.
        struct Event {
            KeyCode code;
            bool press;
        };
        std::vector<Event> events;
        for (const KeyRecord& record : records) {
            bool press = (record.flags & kKeyEventKeyUp) == 0;
            auto held = held_codes_.find(record.vk);
            if (!press && held != held_codes_.end()) {
                // A modifier is released on every keycode that was found down for it.
                for (KeyCode code : held->second)
                    events.push_back({code, false});
                continue;
            }
            KeyCode code = primary_keycode(record.vk);
            if (code == 0)
                return {0, kNotSent};
            events.push_back({code, press});
        }
        x_error_ = 0;
        for (const Event& event : events)
            XTestFakeKeyEvent(dpy(), event.code, event.press ? True : False, CurrentTime);
        XSync(dpy(), False);
        if (x_error_ != 0)
            return {0, static_cast<std::uint32_t>(x_error_)};
        return {static_cast<std::uint32_t>(records.size()), 0};
    }

    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }

private:
    struct DisplayCloser {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };

    Display* dpy() const { return display_.get(); }

    // A property holding one 32-bit item of `type`; nothing when it is absent or the window
    // is gone.
    std::optional<unsigned long> single_item(Window window, Atom property, Atom type) {
        x_error_ = 0;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(dpy(), window, property, 0, 1, False, type, &actual,
                                        &format, &count, &after, &data);
        std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
        if (status != Success || x_error_ != 0 || actual != type || format != 32 || count < 1)
            return std::nullopt;
        // Xlib hands 32-bit items over as longs.
        return static_cast<unsigned long>(reinterpret_cast<long*>(data)[0]);
    }

    std::optional<Window> window_property(Window window, Atom property) {
        auto value = single_item(window, property, XA_WINDOW);
        if (!value)
            return std::nullopt;
        return static_cast<Window>(*value);
    }

    std::optional<std::uint32_t> cardinal_property(Window window, Atom property) {
        auto value = single_item(window, property, XA_CARDINAL);
        if (!value || *value == 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }

    bool has_property(Window window, Atom property) {
        x_error_ = 0;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(dpy(), window, property, 0, 0, False, AnyPropertyType,
                                        &actual, &format, &count, &after, &data);
        if (data)
            XFree(data);
        return status == Success && x_error_ == 0 && actual != None;
    }

    // The first answer of `read` for the window or one of its ancestors: the focus may sit
    // on a child of the client's top-level window. It climbs no further than the window
    // the window manager marks as the client (WM_STATE), so that a frame's property is
    // never taken for the client's.
    template <typename Read> auto up_to_client(Window window, Read read) -> decltype(read(window)) {
        Window root = DefaultRootWindow(dpy());
        for (int depth = 0; window != None && window != root && depth < 64; ++depth) {
            if (auto found = read(window))
                return found;
            if (has_property(window, wm_state_))
                break;
            window = parent_of(window);
        }
        return std::nullopt;
    }

    // The class half of WM_CLASS ("XTerm" of "xterm", "XTerm").
    std::optional<std::string> class_name(Window window) {
        x_error_ = 0;
        XClassHint hint{};
        Status ok = XGetClassHint(dpy(), window, &hint);
        std::optional<std::string> name;
        if (ok && x_error_ == 0 && hint.res_class)
            name = hint.res_class;
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return name;
    }

    bool exists(Window window) {
        x_error_ = 0;
        XWindowAttributes attributes;
        return XGetWindowAttributes(dpy(), window, &attributes) && x_error_ == 0;
    }

    Window parent_of(Window window) {
        x_error_ = 0;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        Status ok = XQueryTree(dpy(), window, &root, &parent, &children, &count);
        if (children)
            XFree(children);
        return ok && x_error_ == 0 ? parent : None;
    }

    // The process of the client that created `window`, as the server knows it.
    std::uint32_t client_pid(Window window) {
        if (!has_xres_)
            return 0;
        x_error_ = 0;
        XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        Status status = XResQueryClientIds(dpy(), 1, &spec, &count, &values);
        std::uint32_t pid = 0;
        if (status == Success && x_error_ == 0) {
            for (long i = 0; i < count && pid == 0; ++i) {
                pid_t found = XResGetClientPid(&values[i]);
                if (found > 0)
                    pid = static_cast<std::uint32_t>(found);
            }
        }
        if (values)
            XResClientIdsDestroy(count, values);
        return pid;
    }

    // Every keycode that carries one of our keys' keysyms at any level.
    void load_keycodes() {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(dpy(), &min_code, &max_code);
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(dpy(), static_cast<KeyCode>(min_code),
                                           max_code - min_code + 1, &per_code);
        if (!syms)
            return;
        for (int code = min_code; code <= max_code; ++code) {
            for (const KeySymFor& entry : kKeySyms) {
                for (int level = 0; level < per_code; ++level) {
                    if (syms[(code - min_code) * per_code + level] == entry.sym) {
                        keycodes_[entry.vk].push_back(static_cast<KeyCode>(code));
                        break;
                    }
                }
            }
        }
        XFree(syms);
    }

    KeyCode primary_keycode(VirtualKey vk) {
        for (const KeySymFor& entry : kKeySyms)
            if (entry.vk == vk)
                return XKeysymToKeycode(dpy(), entry.sym);
        return 0;
    }

    int x_error_ = 0; // the first X error since it was last cleared
    std::unique_ptr<Display, DisplayCloser> display_;
    bool has_xtest_ = false;
    bool has_xres_ = false;
    Atom net_active_window_ = None;
    Atom net_wm_pid_ = None;
    Atom wm_state_ = None;
    std::map<VirtualKey, std::vector<KeyCode>> keycodes_;
    std::map<VirtualKey, std::vector<KeyCode>> held_codes_;
    std::vector<bool> modifier_codes_; // by keycode, read at the first look at the keys
};

} // namespace

std::unique_ptr<PasteBackend> make_platform_backend() {
    return std::make_unique<X11Backend>();
}

} // namespace quilm::paste
