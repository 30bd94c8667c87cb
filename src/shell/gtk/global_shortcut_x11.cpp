// System-wide shortcuts on X11: a passive key grab on the root window for every
// combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock), so a shortcut
// fires whatever lock state the keyboard is in; the key events arrive through a GDK
// filter on the main thread.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <functional>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <vector>

#include "core/log.hpp"
#include "settings/accelerator.hpp"
#include "shell/desktop_services.hpp"

namespace quilm::shell {

namespace {

// Only these four modifiers tell shortcuts apart: the lock bits and any other bits of an event's
// state are masked off, and a lock key sharing a bit with one of them gets no lock variants.
constexpr unsigned kUsedModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// One registered shortcut: the key and the modifier mask it was matched by, its handler's channel,
// and whether the last event it passed on was a press.
struct Registration {
    std::string shortcut; // the text as registered
    // Taken from next_id_ for each entry of a register call, so the same text registered twice
    // gets two ids.
    std::uint64_t id;
    KeyCode keycode;
    unsigned modifiers;
    Channel channel;
    bool pressed = false;
};

// Uppercase letters map to the lowercase keysym, for example "C" gives XK_a + 2, which is XK_c;
// digits work the same way from XK_0.
KeySym key_to_keysym(const std::string& key) {
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
        return XK_a + (key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9')
        return XK_0 + (key[0] - '0');
    if (key == "Space")
        return XK_space;
    // The parser leaves only F1 to F35 in this form; anything else is no key.
    if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == key.npos) {
        // For example "F12" gives n = 12 and XK_F1 + 11; "F0", "F36" and overlong digit runs give
        // NoSymbol.
        unsigned n = 0;
        auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
        if (ec != std::errc() || end != key.data() + key.size() || n < 1 || n > 35)
            return NoSymbol;
        return XK_F1 + (n - 1);
    }
    // Other names go to Xlib's keysym names, first as written and then lowercased, so "Minus"
    // still finds the keysym named "minus".
    KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) {
        std::string low = key;
        std::ranges::transform(low, low.begin(), [](unsigned char c) { return std::tolower(c); });
        sym = XStringToKeysym(low.c_str());
    }
    return sym;
}

// The modifier bit that a lock key sits on in the server's modifier map, 0 if none.
unsigned modifier_of(Display* display, KeySym lock) {
    // A lock key that is not on the keyboard has no modifier bit.
    KeyCode code = XKeysymToKeycode(display, lock);
    if (!code)
        return 0;
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    // The map has eight rows (Shift, Lock, Control, Mod1 to Mod5) of max_keypermod key codes each;
    // the row holding the code gives the bit, for example row 4 gives 1u << 4, Mod2Mask; the break
    // leaves only the inner loop, and the outer loop stops once a bit is found.
    for (int mod = 0; mod < 8 && !mask; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == code) {
                mask = 1u << mod;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

class GlobalShortcutService : public PlatformService {
public:
    // display_ is set only by a successful attach(), so without it nothing was grabbed or
    // filtered.
    ~GlobalShortcutService() override {
        if (!display_)
            return;
        ungrab_all();
        gdk_window_remove_filter(nullptr, filter, this);
    }

    std::string_view name() const override { return "global-shortcut"; }

    void invoke(ServiceCall& call) override {
        if (call.command == "register")
            do_register(call);
        else if (call.command == "unregister_all") {
            ungrab_all();
            call.responder.resolve(nullptr);
        } else
            call.responder.reject(unsupported_text(call.full_name));
    }

private:
    // Runs on the first register and returns at once after that; on a display that is not X11
    // nothing is attached and the call is refused.
    bool attach() {
        if (display_)
            return true;
        GdkDisplay* gdk = gdk_display_get_default();
        if (!gdk || !GDK_IS_X11_DISPLAY(gdk))
            return false;
        gdk_ = gdk;
        display_ = GDK_DISPLAY_XDISPLAY(gdk);
        root_ = DefaultRootWindow(display_);
        // Holding a key repeats presses without releases in between.
        XkbSetDetectableAutoRepeat(display_, True, nullptr);
        // A null window adds the filter for all windows; the destructor removes it with the same
        // data pointer.
        gdk_window_add_filter(nullptr, filter, this);
        return true;
    }

    // Every subset of the distinct lock bits, starting from none: with Caps Lock on LockMask and
    // Num Lock on Mod2 it is {0, Lock, Mod2, Lock|Mod2}, four grabs per shortcut; it is read from
    // the server's map on each grab and ungrab.
    std::vector<unsigned> lock_variants() const {
        std::vector<unsigned> locks = {LockMask, modifier_of(display_, XK_Num_Lock),
                                       modifier_of(display_, XK_Scroll_Lock)};
        std::vector<unsigned> variants = {0};
        for (unsigned lock : locks) {
            if (!lock || (lock & kUsedModifiers))
                continue;
            // The size is taken before pushing, so each new lock only doubles the set as it stood.
            std::size_t n = variants.size();
            // Two lock keys on the same bit would double every variant, so a bit already present
            // is skipped.
            bool seen = std::ranges::any_of(variants, [&](unsigned v) { return v & lock; });
            if (seen)
                continue;
            for (std::size_t i = 0; i < n; ++i)
                variants.push_back(variants[i] | lock);
        }
        return variants;
    }

    // XSync waits until the server has handled every XGrabKey, so a refusal, such as another
    // client holding that combination, is caught by the trap before it is popped.
    bool grab(KeyCode code, unsigned modifiers) {
        gdk_x11_display_error_trap_push(gdk_);
        for (unsigned variant : lock_variants())
            XGrabKey(display_, code, modifiers | variant, root_, False, GrabModeAsync,
                     GrabModeAsync);
        XSync(display_, False);
        if (gdk_x11_display_error_trap_pop(gdk_) == 0)
            return true;
        // Another client holds at least one variant: give back the ones we got.
        ungrab(code, modifiers);
        return false;
    }

    // Errors are ignored, for example for a variant that was never grabbed.
    void ungrab(KeyCode code, unsigned modifiers) {
        gdk_x11_display_error_trap_push(gdk_);
        for (unsigned variant : lock_variants())
            XUngrabKey(display_, code, modifiers | variant, root_);
        XSync(display_, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_);
    }

    // unregister_all can come before any register, when no display is attached.
    void ungrab_all() {
        if (!display_)
            return;
        for (const auto& r : registrations_)
            ungrab(r.keycode, r.modifiers);
        registrations_.clear();
    }

    // The arguments and the X11 display are checked before any grab; each later reject returns
    // early, and RollBack's destructor then runs.
    void do_register(ServiceCall& call) {
        auto shortcuts = call.arg("shortcuts", [](const core::Json& v) -> core::Read<core::Json> {
            if (!v.is_array())
                return std::unexpected(core::invalid_type(v, "a sequence"));
            for (const auto& item : v)
                if (!item.is_string())
                    return std::unexpected(core::invalid_type(item, "a string"));
            return v;
        });
        if (!shortcuts)
            return call.responder.reject(shortcuts.error());
        auto channel = call.channel("handler");
        if (!channel)
            return call.responder.reject(channel.error());
        if (!attach())
            return call.responder.reject("system-wide shortcuts need an X11 display");

        // Nothing changes unless every shortcut of the call can be registered: on a
        // failure only the grabs this call made are given back, and registrations it
        // would have taken over stay as they were.
        struct Added {
            Registration registration;
            bool grabbed; // a grab of this call, not one taken over
        };
        std::vector<Added> added;
        // These positions stay valid while the loop runs, since registrations_ is only changed
        // after commit.
        std::vector<std::size_t> taken_over; // indices into registrations_
        bool committed = false;
        // Its destructor runs on every return from do_register; committed turns it into a no-op
        // once every shortcut has passed.
        struct RollBack {
            std::function<void()> undo;
            ~RollBack() { undo(); }
        } roll_back{[&] {
            if (committed)
                return;
            for (const auto& a : added)
                if (a.grabbed)
                    ungrab(a.registration.keycode, a.registration.modifiers);
        }};
        for (const auto& item : *shortcuts) {
            const auto& text = item.get_ref<const std::string&>();
            auto acc = settings::parse_accelerator(text);
            if (!acc)
                return call.responder.reject(acc.error());
            KeySym sym = key_to_keysym(acc->key);
            KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
            if (!code)
                return call.responder.reject(fmt::format(
                    "invalid shortcut \"{}\": no key {} on this keyboard", text, acc->key));
            unsigned modifiers = (acc->shift ? ShiftMask : 0) | (acc->ctrl ? ControlMask : 0) |
                                 (acc->alt ? Mod1Mask : 0) | (acc->super ? Mod4Mask : 0);
            // A shortcut is its key code and modifier mask, not its text, so two texts that parse
            // to the same key and modifiers are one shortcut.
            auto same = [&](const Registration& r) {
                return r.keycode == code && r.modifiers == modifiers;
            };
            // Ours already: the new handler takes over the grab we hold.
            auto held = std::ranges::find_if(registrations_, same);
            bool grabbed = false;
            if (held != registrations_.end()) {
                taken_over.push_back(static_cast<std::size_t>(held - registrations_.begin()));
            } else if (std::ranges::none_of(added,
                                            [&](const Added& a) { return same(a.registration); })) {
                if (!grab(code, modifiers))
                    return call.responder.reject(
                        fmt::format("Shortcut {} is already taken by another application", text));
                grabbed = true;
            }
            // Every text gets an entry, also duplicates and takeovers; since the filter stops at
            // the first match, the earliest matching entry in registrations_ is the one that
            // fires.
            added.push_back({{text, next_id_++, code, modifiers, *channel}, grabbed});
        }
        committed = true;
        // Erasing from the highest index down keeps the lower indices valid, and unique drops an
        // index that was taken over twice: {2, 0, 2} becomes {2, 2, 0}, then {2, 0}.
        std::ranges::sort(taken_over, std::greater<>());
        taken_over.erase(std::unique(taken_over.begin(), taken_over.end()), taken_over.end());
        for (std::size_t index : taken_over)
            registrations_.erase(registrations_.begin() + static_cast<std::ptrdiff_t>(index));
        for (auto& a : added)
            registrations_.push_back(std::move(a.registration));
        call.responder.resolve(nullptr);
    }

    // Runs on the main thread for each X event GDK reads; a passive grab delivers the key events
    // on the root window, and everything else passes on to GDK.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<GlobalShortcutService*>(data);
        auto* event = static_cast<XEvent*>(native);
        if ((event->type != KeyPress && event->type != KeyRelease) ||
            event->xkey.window != self->root_)
            return GDK_FILTER_CONTINUE;
        bool press = event->type == KeyPress;
        // Dropping the lock bits here lets any lock state match the one mask stored.
        unsigned modifiers = event->xkey.state & kUsedModifiers;
        for (auto& r : self->registrations_) {
            if (r.keycode != event->xkey.keycode)
                continue;
            // A release counts whatever modifiers are still down.
            if (press ? r.modifiers != modifiers : !r.pressed)
                continue;
            // A second press with no release between, as a held key sends, is swallowed without a
            // message.
            if (r.pressed == press)
                return GDK_FILTER_REMOVE; // a key repeat
            r.pressed = press;
            core::OrderedJson message;
            message["shortcut"] = r.shortcut;
            message["id"] = r.id;
            message["state"] = press ? "Pressed" : "Released";
            r.channel.send(message);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // gdk_, display_ and root_ are set together by attach() and stay null or zero until then.
    GdkDisplay* gdk_ = nullptr;
    Display* display_ = nullptr;
    ::Window root_ = 0;
    std::vector<Registration> registrations_;
    // Starts at 1 and only grows, so ids are never reused within one service.
    std::uint64_t next_id_ = 1;
};

} // namespace

// The service starts unattached; the X display is taken on the first register.
std::unique_ptr<PlatformService> make_global_shortcut_service() {
    return std::make_unique<GlobalShortcutService>();
}

} // namespace quilm::shell
