/*
 * Unit tests for the tray code, run against a fake shell and a fake tray builder instead of a real
 * tray host. TrayHarness runs setup_tray once per harness, so each case starts from a freshly
 * registered TrayState and a FakeTrayBuilder whose config and record capture what the tray code
 * asked for. Tests then fire the captured event handlers, call update_tray_icon directly or
 * through the command table, and compare the tooltips, icons, window calls and exit code the fakes
 * recorded.
 */
#include <gtest/gtest.h>

#include "shell/fake_shell.hpp"
#include "tray/fake_tray.hpp"
#include "tray/tray.hpp"

using namespace quilm;
using tray::ButtonState;
using tray::MouseButton;
using tray::TrayIconEvent;

namespace {

// One RGBA pixel; the defaulted == lets EXPECT_EQ compare all four channels at once.
struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// Rows are stored one after another, 4 bytes per pixel, so the offset is (row * width + column) *
// 4; in the 2x2 small_icon, column 1, row 1 gives offset 12, i.e. {13, 14, 15, 16}. Nothing checks
// bounds: callers keep column < width and row < height.
Pixel pixel(const core::Icon& icon, std::uint32_t column, std::uint32_t row) {
    const auto* p = &icon.rgba[(static_cast<std::size_t>(row) * icon.width + column) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Every byte is distinct (2 * 2 pixels * 4 bytes = 16), so a reordered, swapped or rebuilt image
// shows up when its rgba is compared.
core::Icon small_icon() {
    core::Icon icon;
    icon.width = icon.height = 2;
    icon.rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return icon;
}

// A tray state built by setup_tray on a fake shell with a fake tray.
struct TrayHarness {
    // Members initialise in declaration order, so app exists before main takes a reference to one
    // of its windows.
    shell::FakeShell app{core::app_paths_under("/nonexistent", "/nonexistent")};
    tray::FakeTrayBuilder builder;
    shell::FakeWindow& main = app.add_window("main");

    // The app icon is set before setup_tray, because setup_tray without one stops the program.
    TrayHarness() {
        app.icon = small_icon();
        EXPECT_TRUE(tray::setup_tray(app, builder.builder()));
    }
    tray::TrayState& state() { return *app.state<tray::TrayState>(); }
    // builder.config is filled when setup_tray calls the builder; the double dereference reaches
    // the TrayConfig it was given.
    tray::TrayConfig& config() { return **builder.config; }
};

// The guard is still held when the exception leaves the try block, which leaves the lock poisoned;
// the catch swallows the exception so only that poisoned state remains.
template <class T> void poison(core::Guarded<T>& lock) {
    try {
        auto guard = lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

} // namespace

// 22 * 22 pixels * 4 bytes = 1936. Opaque at the centre and out to column 19 on the middle row,
// partly transparent on the rim (alpha 239, 131), colour with alpha 0 just outside, and all-zero
// at the corners and at column 21.
TEST(DotIcon, PixelsAtTheSamplePoints) {
    const auto icon = tray::make_dot_icon(tray::kRecordingColour);
    ASSERT_EQ(icon.width, 22u);
    ASSERT_EQ(icon.height, 22u);
    ASSERT_EQ(icon.rgba.size(), 1936u);
    struct Case {
        std::uint32_t column, row;
        Pixel expected;
    };
    const Pixel red{0xEF, 0x44, 0x44, 255};
    const Case cases[] = {
        {11, 11, red},
        {19, 11, red},
        {19, 12, {0xEF, 0x44, 0x44, 239}},
        {17, 17, {0xEF, 0x44, 0x44, 131}},
        {2, 11, {0xEF, 0x44, 0x44, 0}},
        {20, 11, {0xEF, 0x44, 0x44, 0}},
        {11, 2, {0xEF, 0x44, 0x44, 0}},
        {11, 20, {0xEF, 0x44, 0x44, 0}},
        {0, 0, {0, 0, 0, 0}},
        {21, 21, {0, 0, 0, 0}},
        {21, 11, {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel(icon, c.column, c.row), c.expected) << c.column << "," << c.row;
}

// The third case gives the byte order: 0xFF102030 yields r 0x30, g 0x20, b 0x10, so the lowest
// byte becomes red.
TEST(DotIcon, CountsFullAndEdgePixelsAndTakesTheColourBytes) {
    for (auto [colour, expected] :
         {std::pair{tray::kRecordingColour, Pixel{0xEF, 0x44, 0x44, 0}},
          std::pair{tray::kTranscribingColour, Pixel{0xEA, 0xB3, 0x08, 0}},
          std::pair{0xFF102030u, Pixel{0x30, 0x20, 0x10, 0}}}) {
        const auto icon = tray::make_dot_icon(colour);
        int full = 0, edge = 0;
        for (std::uint32_t row = 0; row < 22; ++row) {
            for (std::uint32_t column = 0; column < 22; ++column) {
                Pixel p = pixel(icon, column, row);
                // All-zero pixels are background. Any other pixel must carry exactly the colour
                // bytes and counts as full at alpha 255, otherwise as edge; a coloured pixel with
                // alpha 0, such as (2, 11), counts as edge.
                if (p == Pixel{0, 0, 0, 0})
                    continue;
                EXPECT_EQ((Pixel{p.r, p.g, p.b, 0}), expected);
                (p.a == 255 ? full : edge)++;
            }
        }
        // 197 full plus 56 edge gives 253 of the 484 pixels not left as background.
        EXPECT_EQ(full, 197);
        EXPECT_EQ(edge, 56);
    }
}

// setup_tray builds exactly once; left clicks do not open the menu, and the menu has two items.
TEST(SetupTray, BuildsTheIconWithItsMenuAndRegistersTheState) {
    TrayHarness h;
    ASSERT_EQ(*h.builder.builds, 1);
    const auto& config = h.config();
    EXPECT_EQ(config.tooltip, "Quilm");
    EXPECT_EQ(config.icon.rgba, small_icon().rgba);
    EXPECT_EQ(config.icon.width, 2u);
    EXPECT_FALSE(config.menu_on_left_click);
    ASSERT_EQ(config.menu.size(), 2u);
    EXPECT_EQ(config.menu[0].id, "show");
    EXPECT_EQ(config.menu[0].text, "Show");
    EXPECT_EQ(config.menu[1].id, "quit");
    EXPECT_EQ(config.menu[1].text, "Quit");

    // lock() yields a value that tests false when the lock is poisoned; the double dereference
    // reaches the stored original icon, which must be present and equal to the app icon.
    auto original = h.state().original_icon.lock();
    ASSERT_TRUE(original && **original);
    EXPECT_EQ((**original)->rgba, small_icon().rgba);
    EXPECT_TRUE(**h.state().tray.lock());
}

// The builder's error text comes back unchanged, and no TrayState is registered on the shell.
TEST(SetupTray, ABuildFailureIsReturnedAndNoStateIsKept) {
    shell::FakeShell app(core::app_paths_under("/nonexistent", "/nonexistent"));
    app.icon = small_icon();
    tray::FakeTrayBuilder builder;
    builder.failure = "no tray host";
    auto r = tray::setup_tray(app, builder.builder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray host");
    EXPECT_EQ(app.state<tray::TrayState>(), nullptr);
}

// A shell with no icon makes setup_tray exit with code 101, printing "App icon not found".
TEST(SetupTrayDeathTest, NoDefaultIconStopsTheProgram) {
    EXPECT_EXIT(
        {
            shell::FakeShell app(core::app_paths_under("/nonexistent", "/nonexistent"));
            tray::FakeTrayBuilder builder;
            (void)tray::setup_tray(app, builder.builder());
        },
        testing::ExitedWithCode(101), "App icon not found");
}

// A fresh harness per case keeps window calls and exit codes from carrying over. Only a
// left-button release (Click, Left, Up) shows the window; presses, double clicks, other buttons,
// enter, move and leave do nothing.
TEST(TrayHandlers, OnlyALeftButtonReleaseShowsTheMainWindow) {
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    using K = TrayIconEvent::Kind;
    const Case cases[] = {
        {{K::Click, MouseButton::Left, ButtonState::Up}, true},
        {{K::Click, MouseButton::Left, ButtonState::Down}, false},
        {{K::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {{K::DoubleClick, MouseButton::Left, ButtonState::Down}, false},
        {{K::Click, MouseButton::Right, ButtonState::Up}, false},
        {{K::Click, MouseButton::Middle, ButtonState::Up}, false},
        {{K::Enter, MouseButton::Left, ButtonState::Up}, false},
        {{K::Move, MouseButton::Left, ButtonState::Up}, false},
        {{K::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        TrayHarness h;
        h.config().on_icon_event(c.event);
        const std::vector<std::string> expected =
            c.shows ? std::vector<std::string>{"show", "set_focus"} : std::vector<std::string>{};
        EXPECT_EQ(h.main.calls, expected);
        EXPECT_FALSE(h.app.exit_code);
    }
}

// Ids match case-sensitively: "quit" sets exit code 0 without touching the window, while "Quit",
// "SHOW" and "" are ignored.
TEST(TrayHandlers, MenuIdsAreComparedExactly) {
    struct Case {
        std::string id;
        std::vector<std::string> calls;
        std::optional<int> exit_code;
    };
    const Case cases[] = {
        {"show", {"show", "set_focus"}, std::nullopt},
        {"quit", {}, 0},
        {"Quit", {}, std::nullopt},
        {"SHOW", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        TrayHarness h;
        h.config().on_menu_event(c.id);
        EXPECT_EQ(h.main.calls, c.calls) << c.id;
        EXPECT_EQ(h.app.exit_code, c.exit_code) << c.id;
    }
}

// A failed show still goes on to set_focus, and neither failure is reported. A shell with no main
// window is simply passed over: the test only needs the call to return.
TEST(TrayHandlers, ShowingTheMainWindowIgnoresFailuresAndAMissingWindow) {
    TrayHarness h;
    h.main.failures["show"] = "show failed";
    h.main.failures["set_focus"] = "focus failed";
    tray::show_main_window(h.app);
    EXPECT_EQ(h.main.calls, (std::vector<std::string>{"show", "set_focus"}));

    shell::FakeShell empty(core::app_paths_under("/nonexistent", "/nonexistent"));
    tray::show_main_window(empty);
}

// Each state is applied twice, and both calls set the tooltip and the image again. Only the exact
// strings "recording" and "transcribing" pick a dot; any other string falls back to the plain
// tooltip and the original icon.
TEST(UpdateTrayIcon, TooltipAndImageFollowTheExactState) {
    struct Case {
        std::string state;
        std::string tooltip;
        std::optional<std::uint32_t> dot; // none: the original icon
    };
    const Case cases[] = {
        {"recording", "Quilm - Recording...", tray::kRecordingColour},
        {"transcribing", "Quilm - Transcribing...", tray::kTranscribingColour},
        {"idle", "Quilm", std::nullopt},
        {"Recording", "Quilm", std::nullopt},
        {"", "Quilm", std::nullopt},
        {"recording ", "Quilm", std::nullopt},
    };
    for (const auto& c : cases) {
        TrayHarness h;
        ASSERT_TRUE(tray::update_tray_icon(h.state(), c.state)) << c.state;
        ASSERT_TRUE(tray::update_tray_icon(h.state(), c.state)) << c.state;
        const auto& record = *h.builder.record;
        EXPECT_EQ(record.tooltips, (std::vector<std::string>{c.tooltip, c.tooltip}));
        ASSERT_EQ(record.icons.size(), 2u);
        const auto expected = c.dot ? tray::make_dot_icon(*c.dot) : small_icon();
        for (const auto& icon : record.icons) {
            EXPECT_EQ(icon.rgba, expected.rgba) << c.state;
            EXPECT_EQ(icon.width, expected.width);
        }
    }
}

// The tooltip is set before the image. So a missing original icon still leaves the "Quilm" tooltip
// set, and a refused tooltip stops before any image is set. A refused image comes back as an error
// and leaves the tray lock unpoisoned.
TEST(UpdateTrayIcon, FailuresAnswerTheirTexts) {
    {
        tray::TrayState empty;
        EXPECT_EQ(tray::update_tray_icon(empty, "recording").error(), "Tray not initialized");
    }
    {
        TrayHarness h;
        **h.state().original_icon.lock() = std::nullopt;
        EXPECT_EQ(tray::update_tray_icon(h.state(), "idle").error(), "Original icon not found");
        EXPECT_EQ(h.builder.record->tooltips, std::vector<std::string>{"Quilm"});
        EXPECT_TRUE(tray::update_tray_icon(h.state(), "recording"));
    }
    {
        // A failed tooltip leaves the image as it was.
        TrayHarness h;
        h.builder.record->failures["set_tooltip"] = "tooltip refused";
        EXPECT_EQ(tray::update_tray_icon(h.state(), "recording").error(), "tooltip refused");
        EXPECT_TRUE(h.builder.record->icons.empty());
    }
    {
        TrayHarness h;
        h.builder.record->failures["set_icon"] = "image refused";
        EXPECT_EQ(tray::update_tray_icon(h.state(), "transcribing").error(), "image refused");
        EXPECT_FALSE(h.state().tray.poisoned());
    }
}

// A poisoned tray lock fails every call before any tooltip is set. A poisoned original-icon lock
// fails only "idle", the one state that needs the original, and does not poison the tray lock.
TEST(UpdateTrayIcon, PoisonedLocksStayPoisoned) {
    {
        TrayHarness h;
        poison(h.state().tray);
        for (const char* state : {"recording", "idle"})
            EXPECT_EQ(tray::update_tray_icon(h.state(), state).error(),
                      "poisoned lock: another task failed inside");
        EXPECT_TRUE(h.builder.record->tooltips.empty());
    }
    {
        TrayHarness h;
        poison(h.state().original_icon);
        EXPECT_TRUE(tray::update_tray_icon(h.state(), "recording"));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(tray::update_tray_icon(h.state(), "idle").error(),
                      "poisoned lock: another task failed inside");
        EXPECT_FALSE(h.state().tray.poisoned());
    }
}

// The helper reads answer right after run_command returns, so it relies on the body answering
// before it returns.
TEST(UpdateTrayIconCommand, ReadsRecordingStateAndFindsTheTrayState) {
    TrayHarness h;
    core::CommandTable table;
    tray::register_commands(table);
    const core::CommandBody* body = table.find("update_tray_icon");
    ASSERT_NE(body, nullptr);
    auto call = [&](core::CommandContext* context, core::Json args) {
        std::optional<core::CommandResult> answer;
        core::CommandCall c{"update_tray_icon", std::move(args),
                            core::Responder([&](core::CommandResult r) { answer = r; })};
        c.context = context;
        core::run_command(*body, c);
        return *answer;
    };
    // Success answers JSON null.
    auto ok = call(&h.app, core::Json{{"recordingState", "recording"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dump(), "null");
    EXPECT_EQ(h.builder.record->tooltips.back(), "Quilm - Recording...");

    // The argument key is the camelCase recordingState: a snake_case key reports it missing, and a
    // number reports a type error.
    EXPECT_EQ(call(&h.app, core::Json{{"recording_state", "recording"}}).error(),
              "invalid args `recordingState` for command `update_tray_icon`: command "
              "update_tray_icon missing required key recordingState");
    EXPECT_EQ(call(&h.app, core::Json{{"recordingState", 1}}).error(),
              "invalid args `recordingState` for command `update_tray_icon`: invalid type: "
              "integer `1`, expected a string");

    // A shell with no registered TrayState answers "Tray not initialized".
    shell::FakeShell bare(core::app_paths_under("/nonexistent", "/nonexistent"));
    EXPECT_EQ(call(&bare, core::Json{{"recordingState", "idle"}}).error(), "Tray not initialized");
}
