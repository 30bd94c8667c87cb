// The GtkStatusIcon tray in a real X session with trayer as its host (run through
// tests/support/quilm_desktop/xsession.py run --tray): the icon is embedded, shows the dictation
// state, and a left click shows the main window while a right click opens the menu; building and
// embedding it draws no GDK or GTK warning, and its window carries the tray id as its class.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/fake_shell.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/run_program.hpp"
#include "tray/tray.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace quilm;
using namespace std::chrono_literals;

namespace {

struct Rgb {
    int r, g, b;
};
constexpr Rgb kGreen{0x10, 0xC0, 0x30};
constexpr Rgb kRed{0xEF, 0x44, 0x44};

core::Icon solid_icon(Rgb c) {
    core::Icon icon;
    icon.width = icon.height = 32;
    for (int i = 0; i < 32 * 32; ++i)
        icon.rgba.insert(icon.rgba.end(),
                         {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                          static_cast<std::uint8_t>(c.b), 255});
    return icon;
}

// Runs the main loop until `done` holds or the time is up.
template <class F> bool pump_until(F done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Area {
    int count = 0;
    int x = 0, y = 0; // centre of the pixels found
};

// Pixels of the screen within 3 of `colour` in every channel.
Area find_colour(Display* display, Rgb colour) {
    Window root = DefaultRootWindow(display);
    XWindowAttributes attrs;
    XGetWindowAttributes(display, root, &attrs);
    XImage* image = XGetImage(display, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    Area area;
    if (!image)
        return area;
    long sx = 0, sy = 0;
    for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (std::abs(r - colour.r) <= 3 && std::abs(g - colour.g) <= 3 &&
                std::abs(b - colour.b) <= 3) {
                ++area.count;
                sx += x;
                sy += y;
            }
        }
    }
    XDestroyImage(image);
    if (area.count) {
        area.x = static_cast<int>(sx / area.count);
        area.y = static_cast<int>(sy / area.count);
    }
    return area;
}

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return quilm::test::run_program(args, nullptr, std::chrono::seconds(10)) == 0;
}

// The windows under `window` (itself first) whose class (WM_CLASS) names `name`.
std::vector<Window> windows_of_class(Display* display, Window window, const std::string& name) {
    std::vector<Window> found;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        if (hint.res_name && name == hint.res_name)
            found.push_back(window);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            auto below = windows_of_class(display, children[i], name);
            found.insert(found.end(), below.begin(), below.end());
        }
        XFree(children);
    }
    return found;
}

class TrayDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through xsession.py run --tray";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        shell::mark_main_thread();
        // Every warning and critical of GDK and GTK from the tray's construction on is
        // noted (and printed as usual).
        for (const char* domain : {"Gdk", "Gtk"})
            handlers_.emplace_back(domain,
                                   g_log_set_handler(domain, kWarnings, note_warning, &warnings_));
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        app_.icon = solid_icon(kGreen);
        ASSERT_TRUE(tray::setup_tray(app_, tray::build_status_icon_tray));
    }
    void TearDown() override {
        for (const auto& [domain, id] : handlers_)
            g_log_remove_handler(domain, id);
        if (display_)
            XCloseDisplay(display_);
    }

    static constexpr auto kWarnings = static_cast<GLogLevelFlags>(
        G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    static void note_warning(const gchar* domain, GLogLevelFlags level, const gchar* message,
                             gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back(std::string(domain) + ": " +
                                                                message);
        g_log_default_handler(domain, level, message, nullptr);
    }

    // update_tray_icon from a worker, as a command runs, while this thread runs the loop.
    // A worker that does not finish is left behind, so the test fails instead of hanging.
    void update_from_worker(const char* state) {
        auto result = std::make_shared<std::atomic<int>>(-1);
        std::thread([result, tray = app_.state<tray::TrayState>(), state] {
            *result = tray::update_tray_icon(*tray, state) ? 1 : 0;
        }).detach();
        ASSERT_TRUE(pump_until([&] { return *result >= 0; }))
            << "update_tray_icon(\"" << state << "\") did not finish within 10 s";
        ASSERT_EQ(*result, 1) << "update_tray_icon(\"" << state << "\") failed";
    }

    shell::FakeShell app_{core::app_paths_under("/nonexistent", "/nonexistent")};
    shell::FakeWindow& main_ = app_.add_window("main");
    Display* display_ = nullptr;
    std::vector<std::string> warnings_;
    std::vector<std::pair<const char*, guint>> handlers_;
};

} // namespace

TEST_F(TrayDesktop, EmbeddedIconShowsTheStateAndAnswersClicks) {
    ASSERT_TRUE(pump_until([&] { return find_colour(display_, kGreen).count > 100; }))
        << "the tray icon was never drawn in the tray host";
    EXPECT_EQ(find_colour(display_, kRed).count, 0);

    update_from_worker("recording");
    ASSERT_TRUE(pump_until([&] { return find_colour(display_, kRed).count > 50; }))
        << "the red dot never appeared";
    EXPECT_TRUE(pump_until([&] { return find_colour(display_, kGreen).count == 0; }));
    const Area dot = find_colour(display_, kRed);

    update_from_worker("idle");
    ASSERT_TRUE(pump_until([&] { return find_colour(display_, kGreen).count > 100; }));
    EXPECT_TRUE(pump_until([&] { return find_colour(display_, kRed).count == 0; }));

    // A right click opens the menu without showing the window; its first item shows it,
    // its second quits.
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(dot.x), std::to_string(dot.y)}));
    ASSERT_TRUE(xdotool({"click", "3"}));
    pump_until([] { return false; }, 500ms);
    EXPECT_TRUE(main_.calls.empty());
    ASSERT_TRUE(xdotool({"key", "Down", "Return"}));
    EXPECT_TRUE(pump_until([&] { return !main_.calls.empty(); }));
    EXPECT_EQ(main_.calls, (std::vector<std::string>{"show", "set_focus"}));
    EXPECT_FALSE(app_.exit_code);

    main_.calls.clear();
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(dot.x), std::to_string(dot.y)}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    EXPECT_TRUE(pump_until([&] { return !main_.calls.empty(); }));
    EXPECT_EQ(main_.calls, (std::vector<std::string>{"show", "set_focus"}));

    ASSERT_TRUE(xdotool({"click", "3"}));
    pump_until([] { return false; }, 500ms);
    ASSERT_TRUE(xdotool({"key", "Down", "Down", "Return"}));
    EXPECT_TRUE(pump_until([&] { return app_.exit_code.has_value(); }));
    EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(TrayDesktop, TheIconIsEmbeddedWithoutWarningsAndCarriesTheTrayIdAsItsClass) {
    ASSERT_TRUE(pump_until([&] { return find_colour(display_, kGreen).count > 100; }))
        << "the tray icon was never drawn in the tray host";
    // The host maps the icon's window before it is drawn; a warning about that map (or a
    // later one) is given a moment to arrive.
    EXPECT_FALSE(pump_until([&] { return !warnings_.empty(); }, 2s))
        << "the tray warned: " << ::testing::PrintToString(warnings_);
    EXPECT_EQ(windows_of_class(display_, DefaultRootWindow(display_), tray::kTrayId).size(), 1u)
        << "no one window of class \"" << tray::kTrayId << "\"";
}
