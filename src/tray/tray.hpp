// The tray icon: built once at set-up from a copy of the default window icon, with the
// menu "Show" / "Quit"; its clicks show the main window; `update_tray_icon` shows the
// dictation state in its tooltip and image. The platform draws the icon through a
// TrayHandle (GtkStatusIcon in tray_linux.cpp, a fake in the tests).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/guarded.hpp"
#include "shell/shell.hpp"

namespace quilm::tray {

// The icon once it exists; calls may come from any thread.
class TrayHandle {
public:
    virtual ~TrayHandle() = default;
    virtual shell::Status set_tooltip(const std::string& text) = 0;
    virtual shell::Status set_icon(const core::Icon& icon) = 0;
};

struct MenuItem {
    std::string id;
    std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayConfig {
    std::string id;
    core::Icon icon;
    std::string tooltip;
    std::vector<MenuItem> menu;
    // Off: a left click reaches the icon handler and the right button opens the menu.
    bool menu_on_left_click = false;
    std::function<void(std::string_view id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

using TrayBuilder =
    std::function<std::expected<std::unique_ptr<TrayHandle>, std::string>(TrayConfig)>;

// The GtkStatusIcon tray (library quilm_tray_gtk); its handlers run on the main thread.
std::expected<std::unique_ptr<TrayHandle>, std::string> build_status_icon_tray(TrayConfig config);

// Application-wide, registered with the shell by setup_tray and kept until exit. When
// both locks are needed, `tray` is taken before `original_icon`.
struct TrayState {
    core::Guarded<std::unique_ptr<TrayHandle>> tray;
    core::Guarded<std::optional<core::Icon>> original_icon;
};

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kIdleTooltip = "Quilm";
inline constexpr const char* kRecordingTooltip = "Quilm - Recording...";
inline constexpr const char* kTranscribingTooltip = "Quilm - Transcribing...";
// Red in the least significant byte, then green, then blue.
inline constexpr std::uint32_t kRecordingColour = 0x4444EF;    // #EF4444
inline constexpr std::uint32_t kTranscribingColour = 0x08B3EA; // #EAB308

// Builds the tray and registers TrayState. Without a default window icon the program
// stops with "App icon not found".
shell::Status setup_tray(shell::Shell& app, const TrayBuilder& build);

// Shows and focuses "main"; every failure is ignored.
void show_main_window(shell::Shell& app);
void on_tray_menu_event(shell::Shell& app, std::string_view id);
void on_tray_icon_event(shell::Shell& app, const TrayIconEvent& event);

// A 22 x 22 dot of `colour` centred on pixel (11, 11).
core::Icon make_dot_icon(std::uint32_t colour);

shell::Status update_tray_icon(TrayState& state, std::string_view recording_state);

// update_tray_icon.
void register_commands(core::CommandTable& table);

} // namespace quilm::tray
