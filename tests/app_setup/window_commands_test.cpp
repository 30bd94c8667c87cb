/*
 * Tests the window commands that app::register_window_commands registers, run against a FakeShell
 * whose fake windows record each call made on them, can be given a monitor, and can make a named
 * call fail with a given message. The run helper builds a fresh command table, dispatches one
 * command with an empty JSON object as arguments and the shell as context, and returns the result
 * its responder captured. The cases check where the record button is placed, the order of window
 * calls, and that the first failing call ends a command with that call's message as the error.
 */
#include <gtest/gtest.h>

#include "app/window_commands.hpp"
#include "shell/fake_shell.hpp"

using namespace quilm;

namespace {

shell::FakeShell make_shell() {
    // Both app paths lie under a directory that does not exist, so the shell is built without
    // pointing at real folders.
    return shell::FakeShell(core::app_paths_under("/nonexistent", "/nonexistent"));
}

core::CommandResult run(const std::string& name, shell::Shell& app) {
    core::CommandTable table;
    app::register_window_commands(table);
    const core::CommandBody* body = table.find(name);
    EXPECT_NE(body, nullptr) << name;
    std::optional<core::CommandResult> answer;
    core::CommandCall call{name, core::Json::object(),
                           core::Responder([&](core::CommandResult r) { answer = r; })};
    call.context = &app;
    core::run_command(*body, call);
    // The responder stores the result in answer, so dereferencing it requires run_command to have
    // answered before it returns.
    return *answer;
}

using Calls = std::vector<std::string>;

} // namespace

TEST(RecordButtonPosition, CentresAboveTheMonitorBottom) {
    struct Case {
        shell::Monitor monitor;
        double x, y;
    };
    // Positions are in logical units, with width and height divided by the scale factor: x =
    // (logical width - 100) / 2 and y = logical height - 180. For example, 1366x768 at 1.25 is
    // 1092.8x614.4, giving x 496.4 and y 434.4, and 3840x2160 at 2.0 gives the same 910, 900 as
    // 1920x1080 at 1.0.
    const Case cases[] = {
        {{0, 0, 1920, 1080, 1.0}, 910.0, 900.0},
        {{0, 0, 2560, 1440, 1.5}, (2560.0 / 1.5 - 100.0) * 0.5, 1440.0 / 1.5 - 180.0},
        {{0, 0, 1366, 768, 1.25}, 496.4, 434.4},
        {{0, 0, 3840, 2160, 2.0}, 910.0, 900.0},
        // A monitor beside the primary one: its desktop position is not added.
        {{1920, 0, 1920, 1080, 1.0}, 910.0, 900.0},
    };
    for (const auto& c : cases) {
        shell::FakeWindow window("record-button");
        window.monitor = c.monitor;
        auto p = app::record_button_position(window);
        ASSERT_TRUE(p);
        EXPECT_DOUBLE_EQ(p->x, c.x) << c.monitor.width << "@" << c.monitor.scale_factor;
        EXPECT_DOUBLE_EQ(p->y, c.y) << c.monitor.width << "@" << c.monitor.scale_factor;
    }
    shell::FakeWindow unknown("record-button");
    // With no monitor set, no position can be computed.
    EXPECT_FALSE(app::record_button_position(unknown));
    unknown.monitor = shell::Monitor{0, 0, 1920, 1080, 1.0};
    // A known monitor whose current_monitor call fails also yields no position.
    unknown.failures["current_monitor"] = "no display";
    EXPECT_FALSE(app::record_button_position(unknown));
}

TEST(ShowRecordButtonWindow, PlacesThenShowsBothCommands) {
    for (const char* command : {"show_record_button_window", "create_record_button_window"}) {
        auto app = make_shell();
        auto& button = app.add_window("record-button");
        button.monitor = shell::Monitor{0, 0, 1920, 1080, 1.0};
        auto r = run(command, app);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), "null");
        // Placement comes before showing: the monitor is read, the window is moved, and only then
        // is it shown.
        EXPECT_EQ(button.calls, (Calls{"current_monitor", "set_position", "show"})) << command;
        ASSERT_TRUE(button.position);
        EXPECT_EQ(button.position->x, 910.0);
        EXPECT_EQ(button.position->y, 900.0);
        EXPECT_TRUE(button.visible);
    }
}

TEST(ShowRecordButtonWindow, UnknownMonitorShowsInPlaceAndFailuresStop) {
    struct Case {
        std::optional<shell::Monitor> monitor;
        std::map<std::string, std::string> failures;
        Calls calls;
        std::string error; // empty: success
        bool visible;
    };
    const shell::Monitor m{0, 0, 1920, 1080, 1.0};
    // An unknown monitor, or a failing current_monitor, is not an error: the window is shown where
    // it is, with no set_position. A failing set_position stops before show, and a failing show
    // leaves the window hidden; either way the failure's message becomes the error.
    const Case cases[] = {
        {std::nullopt, {}, {"current_monitor", "show"}, "", true},
        {m, {{"current_monitor", "no display"}}, {"current_monitor", "show"}, "", true},
        {m,
         {{"set_position", "move refused"}},
         {"current_monitor", "set_position"},
         "move refused",
         false},
        {m,
         {{"show", "show refused"}},
         {"current_monitor", "set_position", "show"},
         "show refused",
         false},
    };
    for (const auto& c : cases) {
        auto app = make_shell();
        auto& button = app.add_window("record-button");
        button.monitor = c.monitor;
        button.failures = c.failures;
        auto r = run("show_record_button_window", app);
        // An empty string stands for success, so a single comparison covers both outcomes.
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
        EXPECT_EQ(button.calls, c.calls);
        EXPECT_EQ(button.visible, c.visible);
        if (!c.monitor || c.failures.contains("current_monitor")) {
            EXPECT_FALSE(button.position);
        }
    }
}

// With no window added to the shell, each command answers JSON null rather than an error.
TEST(WindowCommands, AbsentWindowsAnswerNull) {
    for (const char* command : {"show_record_button_window", "create_record_button_window",
                                "hide_record_button_window", "focus_main_window"}) {
        auto app = make_shell();
        auto r = run(command, app);
        ASSERT_TRUE(r) << command;
        EXPECT_EQ(r->dump(), "null");
    }
}

TEST(HideRecordButtonWindow, HidesOrAnswersTheFailure) {
    auto app = make_shell();
    auto& button = app.add_window("record-button", true);
    ASSERT_TRUE(run("hide_record_button_window", app));
    EXPECT_FALSE(button.visible);
    button.failures["hide"] = "hide refused";
    // Once hide is made to fail, the command's error is exactly the fake's failure message.
    EXPECT_EQ(run("hide_record_button_window", app).error(), "hide refused");
}

TEST(FocusMainWindow, ShowsUnminimizesFocusesAndStopsAtTheFirstFailure) {
    struct Case {
        std::string failing; // empty: none
        Calls calls;
    };
    // The calls run in the order show, unminimize, set_focus. The first failure ends the sequence,
    // but the failing call itself is still recorded.
    const Case cases[] = {
        {"", {"show", "unminimize", "set_focus"}},
        {"show", {"show"}},
        {"unminimize", {"show", "unminimize"}},
        {"set_focus", {"show", "unminimize", "set_focus"}},
    };
    for (const auto& c : cases) {
        auto app = make_shell();
        auto& main = app.add_window("main");
        if (!c.failing.empty())
            main.failures[c.failing] = c.failing + " failed";
        auto r = run("focus_main_window", app);
        EXPECT_EQ(r ? std::string() : r.error(), c.failing.empty() ? "" : c.failing + " failed");
        EXPECT_EQ(main.calls, c.calls) << c.failing;
    }
}
