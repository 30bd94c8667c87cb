// simulate_paste against a real X server (Xvfb), once with openbox managing the windows
// (the focus comes from _NET_ACTIVE_WINDOW) and once without a window manager (the focus
// comes from XGetInputFocus). The target is another process's GTK entry; the clipboard is
// held by xclip. The tests run as root, so the elevation tests always let the paste pass;
// the refusal of an elevated target is covered over the fake backend.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "paste/commands.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/x_session.hpp"

// Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace quilm;
using quilm::test::Child;
using namespace std::chrono_literals;

namespace {

const std::string kText = "héllo wörld ✓";

// Reads events until one of `type` arrives for `window`; false when none came within
// `timeout`.
bool wait_for_event(Display* display, Window window, int type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == type && event.xany.window == window)
                return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

class DesktopFixture : public ::testing::Test {
protected:
    virtual bool window_manager() const = 0;

    void SetUp() override {
        session_.emplace(window_manager());
        paste::register_commands(table_);
        display_ = XOpenDisplay(session_->display().c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_)
            XCloseDisplay(display_);
        display_ = nullptr;
    }

    // The command's answer: "null", or its error text.
    std::string simulate_paste() {
        const core::CommandBody* body = table_.find("simulate_paste");
        core::CommandCall call{"simulate_paste", core::Json::object(),
                               core::Responder([](const core::CommandResult&) {})};
        auto result = (*body)(core::Invocation(call));
        return result ? result->dump() : result.error();
    }

    // Puts the window in front: through the window manager when there is one, else by
    // setting the input focus; waits until it is there.
    void focus(unsigned long window) {
        std::string id = std::to_string(window);
        ASSERT_EQ(test::run_program({"xdotool", window_manager() ? "windowactivate" : "windowfocus",
                                     "--sync", id},
                                    nullptr, 10s),
                  0)
            << "could not focus window " << id;
    }

    // xclip holding `text` as the clipboard, once it answers for it.
    std::unique_ptr<Child> hold_clipboard(const std::string& text) {
        auto xclip = std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, 0ms);
        xclip->write(text);
        xclip->close_input();
        for (int i = 0; i < 100; ++i) {
            Child reader({"xclip", "-o", "-selection", "clipboard"});
            reader.close_input();
            if (reader.read_to_end(2s) == text)
                return xclip;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "xclip never held the clipboard";
        return xclip;
    }

    // The GTK entry window of another process, focused.
    std::unique_ptr<Child> start_target() {
        auto target = std::make_unique<Child>(std::vector<std::string>{PASTE_TARGET_PATH});
        auto ready = target->read_line(20s);
        if (!ready || !ready->starts_with("ready ")) {
            ADD_FAILURE() << "the target window did not come up";
            return target;
        }
        focus(std::stoul(ready->substr(6)));
        return target;
    }

    // The window of a target started by `start_target_as`, once it is up.
    std::optional<Window> target_window(Child& target) {
        auto ready = target.read_line(20s);
        if (!ready || !ready->starts_with("ready ")) {
            ADD_FAILURE() << "the target window did not come up";
            return std::nullopt;
        }
        return static_cast<Window>(std::stoul(ready->substr(6)));
    }

    // Sets the window's _NET_WM_PID, as a sandboxed application publishes the id its
    // process has inside the sandbox.
    void publish_pid(Window window, unsigned long pid) {
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        XSync(display_, False);
    }

    // Asks the target for its entry's text until it reads `expected` or time runs out.
    std::string wait_for_text(Child& target, const std::string& expected) {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            target.write("\n");
            auto line = target.read_line(2s);
            if (!line)
                break;
            text = *line;
            if (text == expected)
                break;
            std::this_thread::sleep_for(50ms);
        }
        return text;
    }

    // A window of this process, mapped; with _NET_WM_PID or without (then the owner is
    // found through XRes).
    Window own_window(bool with_pid) {
        Window root = DefaultRootWindow(display_);
        Window window = XCreateSimpleWindow(display_, root, 10, 10, 200, 100, 0, 0, 0);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(display_, window, &hints);
        if (with_pid) {
            unsigned long pid = static_cast<unsigned long>(::getpid());
            XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False),
                            XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&pid), 1);
        }
        XSelectInput(display_, window, StructureNotifyMask);
        XMapWindow(display_, window);
        EXPECT_TRUE(wait_for_event(display_, window, MapNotify, 10s))
            << "window " << window << " was not mapped within 10 s"
            << (window_manager() ? " (openbox never mapped it)" : "");
        XSync(display_, False);
        return window;
    }

    bool key_down(KeySym sym) {
        char map[32] = {};
        XQueryKeymap(display_, map);
        KeyCode code = XKeysymToKeycode(display_, sym);
        return map[code / 8] & (1 << (code % 8));
    }

    std::optional<test::XSession> session_;
    core::CommandTable table_;
    Display* display_ = nullptr;
};

// An ordinary user: a uid nobody has, taken with setpriv (the tests run as root).
constexpr const char* kOtherUid = "64123";

std::vector<std::string> as_other_user(std::vector<std::string> argv) {
    std::vector<std::string> full{"setpriv",
                                  std::string("--reuid=") + kOtherUid,
                                  std::string("--regid=") + kOtherUid,
                                  "--clear-groups",
                                  "env",
                                  "-u",
                                  "XDG_RUNTIME_DIR",
                                  "HOME=/nonexistent",
                                  "NO_AT_BRIDGE=1"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool other_user_available() {
    return test::run_program({"bash", "-c",
                              std::string("! getent passwd ") + kOtherUid + " && " +
                                  "setpriv --reuid=" + kOtherUid + " --regid=" + kOtherUid +
                                  " --clear-groups true"},
                             nullptr, 10s) == 0;
}

class PasteDesktop : public DesktopFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool window_manager() const override { return GetParam(); }
};

class PasteWithoutWindowManager : public DesktopFixture {
protected:
    bool window_manager() const override { return false; }
};

class PasteWithWindowManager : public DesktopFixture {
protected:
    bool window_manager() const override { return true; }
};

TEST_P(PasteDesktop, PastesTheClipboardIntoAnotherProcessWindow) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();

    EXPECT_EQ(simulate_paste(), "null");
    EXPECT_EQ(wait_for_text(*target, kText), kText);
}

TEST_P(PasteDesktop, OwnWindowInFrontIsRefused) {
    // With openbox the window publishes its _NET_WM_PID, without a window manager not.
    Window window = own_window(window_manager());
    focus(window);

    EXPECT_EQ(simulate_paste(), "paste-target-is-quilm");
}

TEST_P(PasteDesktop, HeldAltIsWaitedForThenReleasedBeforeV) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();
    ASSERT_EQ(test::run_program({"xdotool", "keydown", "Alt_L"}, nullptr, 15s), 0);
    ASSERT_TRUE(key_down(XK_Alt_L));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(simulate_paste(), "null");
    auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_GE(waited, 600ms) << "Alt was never let go, so the paste waits out its deadline";
    EXPECT_FALSE(key_down(XK_Alt_L)) << "the sequence releases Alt";
    // Ctrl+Alt+V would not paste: the text arrives only when Alt went up before V.
    EXPECT_EQ(wait_for_text(*target, kText), kText);
}

// The key of a system-wide shortcut, still down when the paste starts, holds the keyboard
// for the client that grabbed it: keys synthesized before it goes up reach that client,
// not the window in front.
TEST_P(PasteDesktop, ShortcutKeyStillDownIsWaitedForSoItsGrabDoesNotTakeThePaste) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();
    Display* grabber = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(grabber, nullptr);
    XGrabKey(grabber, XKeysymToKeycode(grabber, XK_F9), AnyModifier, DefaultRootWindow(grabber),
             False, GrabModeAsync, GrabModeAsync);
    XSync(grabber, False);
    KeyCode f9 = XKeysymToKeycode(grabber, XK_F9);
    XTestFakeKeyEvent(grabber, f9, True, CurrentTime);
    XSync(grabber, False);
    ASSERT_TRUE(key_down(XK_F9));
    // Let go well inside the paste's wait, from this process: starting a program for it
    // can take longer than the wait on a loaded machine.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        XTestFakeKeyEvent(grabber, f9, False, CurrentTime);
        XSync(grabber, False);
    });

    EXPECT_EQ(simulate_paste(), "null");
    release.join();

    EXPECT_EQ(wait_for_text(*target, kText), kText);
    XCloseDisplay(grabber);
}

// A modifier pressed while the paste waits for the shortcut's key is read after that wait
// and released with the rest: the target gets Ctrl+V, not Ctrl+Alt+V.
TEST_P(PasteDesktop, ModifierPressedWhileTheShortcutKeyIsDownIsReleasedToo) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();
    Display* grabber = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(grabber, nullptr);
    KeyCode f9 = XKeysymToKeycode(grabber, XK_F9);
    KeyCode alt = XKeysymToKeycode(grabber, XK_Alt_L);
    XGrabKey(grabber, f9, AnyModifier, DefaultRootWindow(grabber), False, GrabModeAsync,
             GrabModeAsync);
    XTestFakeKeyEvent(grabber, f9, True, CurrentTime);
    XSync(grabber, False);
    ASSERT_TRUE(key_down(XK_F9));
    ASSERT_FALSE(key_down(XK_Alt_L));
    std::thread press([&] {
        std::this_thread::sleep_for(200ms);
        XTestFakeKeyEvent(grabber, alt, True, CurrentTime);
        XTestFakeKeyEvent(grabber, f9, False, CurrentTime);
        XSync(grabber, False);
    });

    EXPECT_EQ(simulate_paste(), "null");
    press.join();

    EXPECT_FALSE(key_down(XK_Alt_L)) << "the sequence releases Alt";
    EXPECT_EQ(wait_for_text(*target, kText), kText);
    XTestFakeKeyEvent(grabber, alt, False, CurrentTime);
    XCloseDisplay(grabber);
}

// A window of this process that publishes another process's id is still ours: the owner
// is the client the server knows.
TEST_P(PasteDesktop, OwnWindowPublishingAnotherPidIsRefused) {
    Window window = own_window(false);
    publish_pid(window, 2);
    focus(window);

    EXPECT_EQ(simulate_paste(), "paste-target-is-quilm");
}

// A sandboxed application (Flatpak, firejail) publishes its id inside the sandbox, usually
// 2; on the host that is a kernel thread of root's, which an ordinary user may not type
// into. The program and the target both run as an ordinary user: the target's own
// process, as the server knows it, decides.
TEST_P(PasteDesktop, SandboxedTargetOfAnOrdinaryUserGetsThePaste) {
    if (!other_user_available())
        GTEST_SKIP() << "no process can run as the unused uid " << kOtherUid << " here";
    auto clipboard = hold_clipboard(kText);
    Child target(as_other_user({PASTE_TARGET_PATH}));
    auto window = target_window(target);
    ASSERT_TRUE(window);
    publish_pid(*window, 2);
    focus(*window);

    std::string answer;
    ASSERT_EQ(test::run_program(as_other_user({PASTE_COMMAND_PATH}), &answer, 30s), 0);
    EXPECT_EQ(answer, "null\n");
    EXPECT_EQ(wait_for_text(target, kText), kText);
}

TEST_P(PasteDesktop, NothingInFrontStillPastes) {
    EXPECT_EQ(simulate_paste(), "null");
}

// The bare desktop clicked after an application was active: openbox names no active window
// (_NET_ACTIVE_WINDOW None) and keeps the focus on a window of its own, where typed keys
// reach no application. Nothing is typed, and the answer says so.
TEST_F(PasteWithWindowManager, BareDesktopClickedIsNoTarget) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();
    Window root = DefaultRootWindow(display_);
    Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    auto active_window = [&]() -> std::optional<unsigned long> {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data);
        std::optional<unsigned long> window;
        if (data && count == 1)
            window = reinterpret_cast<unsigned long*>(data)[0];
        if (data)
            XFree(data);
        return window;
    };
    // The bottom right corner, away from the target, which openbox places at the top left.
    std::string x = std::to_string(DisplayWidth(display_, DefaultScreen(display_)) - 5);
    std::string y = std::to_string(DisplayHeight(display_, DefaultScreen(display_)) - 5);
    ASSERT_EQ(
        test::run_program({"xdotool", "mousemove", "--sync", x, y, "click", "1"}, nullptr, 10s), 0);
    bool none_active = false;
    for (int i = 0; i < 200 && !none_active; ++i) {
        none_active = active_window() == 0ul;
        if (!none_active)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(none_active) << "openbox named an active window 10 s after the desktop was clicked";

    EXPECT_EQ(simulate_paste(), "paste-no-target");
    EXPECT_EQ(wait_for_text(*target, ""), "");
}

// A window manager that left a stale _NET_ACTIVE_WINDOW behind: the X errors of asking
// about a window that is gone stay inside the paste (the default handler would end the
// process), the owner reads as unknown and the paste goes ahead.
TEST_F(PasteWithoutWindowManager, StaleActiveWindowIsNoTarget) {
    // A window of a client that has gone, so that no client owns its id any more.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XCloseDisplay(other);
    Window root = DefaultRootWindow(display_);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&gone), 1);
    XSync(display_, False);

    EXPECT_EQ(simulate_paste(), "null");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PasteDesktop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Openbox")
                                               : std::string("NoWindowManager");
                         });

} // namespace
