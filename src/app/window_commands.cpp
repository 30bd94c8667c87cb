#include "app/window_commands.hpp"

#include "core/command_answer.hpp"
#include "shell/keyboard_grab.hpp"

namespace quilm::app {

namespace {

// The record-button window's size in logical units, and its gap to the monitor's bottom.
constexpr double kButtonSize = 100.0;
constexpr double kBottomGap = 80.0;

// The windows belong to the shell, which is the context of every call it hands on; a
// call without a shell has no windows to act on.
core::CommandBody window_command(shell::Status (*body)(shell::Shell&)) {
    return [body](const core::Invocation& call) -> core::CommandResult {
        auto* app = dynamic_cast<shell::Shell*>(call.context());
        if (!app)
            return nullptr;
        return core::command_answer(body(*app));
    };
}

} // namespace

std::optional<shell::LogicalPosition> record_button_position(shell::Window& window) {
    auto monitor = window.current_monitor();
    if (!monitor || !*monitor)
        return std::nullopt;
    const double width = static_cast<double>((*monitor)->width);
    const double height = static_cast<double>((*monitor)->height);
    const double scale = (*monitor)->scale_factor;
    // The monitor's own desktop position is left out, as the front end expects.
    return shell::LogicalPosition{(width / scale - kButtonSize) * 0.5,
                                  (height / scale - kButtonSize) - kBottomGap};
}

shell::Status show_record_button_window(shell::Shell& app) {
    shell::Window* window = app.find_window(kRecordButtonWindow);
    if (!window)
        return {};
    if (auto position = record_button_position(*window))
        if (auto r = window->set_position(*position); !r)
            return r;
    return window->show();
}

shell::Status hide_record_button_window(shell::Shell& app) {
    shell::Window* window = app.find_window(kRecordButtonWindow);
    if (!window)
        return {};
    return window->hide();
}

shell::Status focus_main_window(shell::Shell& app) {
    shell::Window* window = app.find_window(kMainWindow);
    if (!window)
        return {};
    if (auto r = window->show(); !r)
        return r;
    if (auto r = window->unminimize(); !r)
        return r;
    return window->set_focus();
}

void register_window_commands(core::CommandTable& table) {
    table.add("show_record_button_window", window_command(show_record_button_window));
    table.add("create_record_button_window", window_command(show_record_button_window));
    table.add("hide_record_button_window", window_command(hide_record_button_window));
    table.add("focus_main_window", window_command(focus_main_window));
    // Without a desktop there is no keyboard to hold: both answer null.
    table.add("grab_keyboard", [](const core::Invocation& call) -> core::CommandResult {
        auto grab = call.context() ? call.context()->state<shell::KeyboardGrab>() : nullptr;
        if (!grab)
            return nullptr;
        return core::command_answer(grab->grab(shell::kKeyboardGrabLimit));
    });
    table.add("release_keyboard", [](const core::Invocation& call) -> core::CommandResult {
        if (auto grab = call.context() ? call.context()->state<shell::KeyboardGrab>() : nullptr)
            grab->release();
        return nullptr;
    });
}

} // namespace quilm::app
