// The system-wide shortcut service on a private X server, called as the bridge calls it:
// which accelerators it registers, and that a refused call leaves every grab as it was,
// the ones it made given back and the ones it held kept. Another X client of the test
// stands for another application.
#include <chrono>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop_services.hpp"
#include "shell/platform_service.hpp"
#include "tests/support/x_session.hpp"

// Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace quilm;

namespace {

// Errors of the test's own client are noted; GDK's own go on to GDK's handler, which its
// error traps need.
Display* g_other = nullptr;
int g_x_error = 0;
XErrorHandler g_gdk_handler = nullptr;
int note_x_error(Display* display, XErrorEvent* e) {
    if (display == g_other) {
        g_x_error = e->error_code;
        return 0;
    }
    return g_gdk_handler ? g_gdk_handler(display, e) : 0;
}

class GlobalShortcut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new test::XSession(false);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << session_->display();
    }

    void SetUp() override {
        other_ = XOpenDisplay(nullptr);
        ASSERT_NE(other_, nullptr);
        g_other = other_;
        XErrorHandler previous = XSetErrorHandler(note_x_error);
        if (previous != note_x_error)
            g_gdk_handler = previous;
        service_ = shell::make_global_shortcut_service();
        outbox_ = std::make_shared<shell::Outbox>([] {});
    }
    void TearDown() override {
        service_.reset();
        XCloseDisplay(other_);
    }

    // Calls the service with these arguments; the answer: "ok" or the rejection's text.
    std::string call(const std::string& command, core::Json args) {
        std::optional<core::CommandResult> answer;
        shell::ServiceCall c{
            command, std::move(args),
            "main",  core::Responder([&](core::CommandResult r) { answer = std::move(r); }),
            page_,   outbox_,
            nullptr, "plugin:global-shortcut|" + command};
        service_->invoke(c);
        EXPECT_TRUE(answer) << command << " was not answered at once";
        if (!answer)
            return "no answer";
        return *answer ? "ok" : answer->error();
    }
    std::string reg(std::vector<std::string> shortcuts, int channel) {
        return call("register", {{"shortcuts", shortcuts},
                                 {"handler", "__CHANNEL__:" + std::to_string(channel)}});
    }

    // Whether another client can grab the combination now (then gives it back).
    bool free_for_others(KeySym sym, unsigned modifiers) {
        KeyCode code = XKeysymToKeycode(other_, sym);
        g_x_error = 0;
        XGrabKey(other_, code, modifiers, DefaultRootWindow(other_), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(other_, False);
        const bool free = g_x_error == 0;
        if (free) {
            XUngrabKey(other_, code, modifiers, DefaultRootWindow(other_));
            XSync(other_, False);
        }
        return free;
    }
    void hold_for_another_application(KeySym sym, unsigned modifiers) {
        XGrabKey(other_, XKeysymToKeycode(other_, sym), modifiers, DefaultRootWindow(other_), False,
                 GrabModeAsync, GrabModeAsync);
        XSync(other_, False);
    }

    // Presses and releases the combination through XTest; the channels the presses reached,
    // in order.
    std::vector<std::uint64_t> press(KeySym modifier, KeySym key) {
        Display* d = other_;
        for (KeySym sym : {modifier, key})
            XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, CurrentTime);
        for (KeySym sym : {key, modifier})
            XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, CurrentTime);
        XSync(d, False);
        std::vector<std::uint64_t> reached;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reached.size() < 2 && std::chrono::steady_clock::now() < until) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            for (const auto& item : outbox_->take()) {
                auto message = core::Json::parse(item.json);
                reached.push_back(message.at(1).get<std::uint64_t>());
            }
        }
        return reached;
    }

    static test::XSession* session_;
    Display* other_ = nullptr;
    std::unique_ptr<shell::PlatformService> service_;
    std::shared_ptr<shell::Outbox> outbox_;
    shell::PageRef page_{"main", 1};
};

test::XSession* GlobalShortcut::session_ = nullptr;

TEST_F(GlobalShortcut, RegistersAcceleratorsAndRefusesTheOnesThatAreNoKey) {
    hold_for_another_application(XK_k, ControlMask | Mod1Mask);
    struct Case {
        const char* accelerator;
        const char* answer;
    };
    const Case cases[] = {
        {"Alt+M", "ok"},
        {"CmdOrCtrl+Shift+Space", "ok"},
        {"F12", "ok"},
        {"Super+Digit5", "ok"},
        {"F0", "invalid shortcut \"F0\": not a key name"},
        {"F99999999999", "invalid shortcut \"F99999999999\": not a key name"},
        {"Alt+M\n", "invalid shortcut \"Alt+M\n\": not a key name"},
        {"Alt+NoSuchKey", "invalid shortcut \"Alt+NoSuchKey\": no key NoSuchKey on this keyboard"},
        {"Ctrl+Alt+K", "Shortcut Ctrl+Alt+K is already taken by another application"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        EXPECT_EQ(reg({c.accelerator}, 7), c.answer);
        EXPECT_EQ(call("unregister_all", core::Json::object()), "ok");
    }
}

TEST_F(GlobalShortcut, ARefusedCallGivesBackItsGrabsAndKeepsTheOnesHeldBefore) {
    hold_for_another_application(XK_k, ControlMask | Mod1Mask);
    ASSERT_EQ(reg({"Alt+M"}, 1), "ok");
    EXPECT_FALSE(free_for_others(XK_m, Mod1Mask));

    // The held Alt+M first, a new grab next, then a key that fails: nothing changes.
    for (const char* failing : {"Ctrl+Alt+K", "F99999999999", "Alt+M\n"}) {
        SCOPED_TRACE(failing);
        EXPECT_NE(reg({"Alt+M", "Super+F5", failing}, 2), "ok");
        EXPECT_TRUE(free_for_others(XK_F5, Mod4Mask)) << "the call's own grab was kept";
        EXPECT_FALSE(free_for_others(XK_m, Mod1Mask)) << "the shortcut held before was lost";
    }
    // Alt+M still reaches the handler it was registered with.
    EXPECT_EQ(press(XK_Alt_L, XK_m), (std::vector<std::uint64_t>{1, 1}));

    // A call that succeeds takes the held grab over for its own handler.
    ASSERT_EQ(reg({"Alt+M", "Super+F5"}, 3), "ok");
    EXPECT_FALSE(free_for_others(XK_F5, Mod4Mask));
    EXPECT_EQ(press(XK_Alt_L, XK_m), (std::vector<std::uint64_t>{3, 3}));
    EXPECT_EQ(call("unregister_all", core::Json::object()), "ok");
    EXPECT_TRUE(free_for_others(XK_m, Mod1Mask));
    EXPECT_TRUE(free_for_others(XK_F5, Mod4Mask));
}

} // namespace
