// The two windows of the description, "main" and the floating "record-button": where the
// record button goes on its monitor, and the commands that show, hide and focus them.
// Every window is looked up by its label at each call; an absent window is no error.
#pragma once

#include <optional>

#include "core/command.hpp"
#include "shell/shell.hpp"

namespace quilm::app {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kRecordButtonWindow = "record-button";

// Centred horizontally on the window's monitor with its bottom edge 80 logical units
// above the monitor's bottom; none when the monitor is unknown.
std::optional<shell::LogicalPosition> record_button_position(shell::Window& window);

// Moves "record-button" to its place (when the monitor is known), then shows it.
shell::Status show_record_button_window(shell::Shell& app);
shell::Status hide_record_button_window(shell::Shell& app);
// Shows, unminimizes and focuses "main", stopping at the first failure.
shell::Status focus_main_window(shell::Shell& app);

// show_record_button_window, create_record_button_window, hide_record_button_window,
// focus_main_window; grab_keyboard and release_keyboard, the keyboard held for the window
// in front while the Keyboard page waits for a new shortcut (shell/keyboard_grab.hpp).
void register_window_commands(core::CommandTable& table);

} // namespace quilm::app
