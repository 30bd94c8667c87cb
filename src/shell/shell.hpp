// The web-view shell as the rest of the program sees it: the command context (the
// per-user folders, events to the front end, the save dialog, application-wide state),
// and windows found by label, the default window icon and exit. The GTK implementation
// lives in *_linux.cpp files; a fake serves the tests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_context.hpp"
#include "core/icon.hpp"

namespace quilm::shell {

using Status = std::expected<void, std::string>;

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// A monitor in physical pixels with its scale factor.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_position(LogicalPosition position) = 0;
    virtual Status set_icon(const core::Icon& icon) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
};

class Shell : public core::CommandContext {
public:
    virtual Window* find_window(std::string_view label) = 0;
    virtual std::optional<core::Icon> default_window_icon() const = 0;
    // Ends the event loop; the process exits with `code`. A dictation a page runs is
    // finished first, within a deadline (shell/quit_wait.hpp).
    virtual void exit_app(int code) = 0;
    // Ends the event loop and starts, in this process, the executable at the path the
    // program was started from (after an update, the new program).
    virtual void restart_app() = 0;
};

} // namespace quilm::shell
