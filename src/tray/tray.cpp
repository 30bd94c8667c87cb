/*
 * setup_tray gives the injected builder a config whose callbacks hold the Shell, then registers
 * the handle and the original icon as TrayState. Menu picks and left clicks lead to
 * show_main_window or exit_app. update_tray_icon is reached through the "update_tray_icon"
 * command. It sets the tooltip and image for the dictation state, drawing a coloured dot while
 * busy and restoring the stored icon when idle.
 */
#include "tray/tray.hpp"

#include <algorithm>
#include <cmath>

#include "core/stop.hpp"

namespace quilm::tray {

namespace {

// The icon is a 22 px square with a solid disc of radius 8 around pixel 11. It fades out over one
// pixel, to radius 9.
constexpr std::uint32_t kDotSize = 22;
constexpr float kDotCentre = 11.0f;
constexpr float kDotRadius = 8.0f;
constexpr float kDotEdge = 9.0f;

shell::Status fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

} // namespace

shell::Status setup_tray(shell::Shell& app, const TrayBuilder& build) {
    std::optional<core::Icon> icon = app.default_window_icon();
    if (!icon) // the program cannot go on without its icon
        core::stop_program("quilm_desktop_lib::tray", "App icon not found");

    TrayConfig config;
    config.id = kTrayId;
    config.menu = {{"show", "Show"}, {"quit", "Quit"}};
    config.icon = *icon;
    config.tooltip = kIdleTooltip;
    config.menu_on_left_click = false;
    shell::Shell* handle = &app;
    // The callbacks hold a plain pointer, so the Shell must outlive the tray.
    config.on_menu_event = [handle](std::string_view id) { on_tray_menu_event(*handle, id); };
    config.on_icon_event = [handle](const TrayIconEvent& e) { on_tray_icon_event(*handle, e); };

    // When the build fails nothing is registered, so the command later answers "Tray not
    // initialized".
    auto tray = build(std::move(config));
    if (!tray)
        return std::unexpected(std::move(tray.error()));
    auto state = std::make_shared<TrayState>();
    **state->tray.lock() = std::move(*tray);
    **state->original_icon.lock() = std::move(*icon);
    app.manage<TrayState>(std::move(state));
    return {};
}

void show_main_window(shell::Shell& app) {
    shell::Window* window = app.find_window("main");
    if (!window)
        return;
    (void)window->show();
    (void)window->set_focus();
}

void on_tray_menu_event(shell::Shell& app, std::string_view id) {
    if (id == "quit")
        app.exit_app(0);
    else if (id == "show")
        show_main_window(app);
}

void on_tray_icon_event(shell::Shell& app, const TrayIconEvent& event) {
    // Only a left-button release shows the window, so presses and double clicks do not show it a
    // second time.
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up)
        show_main_window(app);
}

core::Icon make_dot_icon(std::uint32_t colour) {
    // For example, colour 0x00FF00 gives red 0, green 0xFF and blue 0.
    const auto red = static_cast<std::uint8_t>(colour & 0xff);
    const auto green = static_cast<std::uint8_t>((colour >> 8) & 0xff);
    const auto blue = static_cast<std::uint8_t>((colour >> 16) & 0xff);
    core::Icon icon;
    icon.width = icon.height = kDotSize;
    // Every pixel starts fully transparent. Pixels beyond kDotEdge are skipped and stay that way.
    icon.rgba.assign(static_cast<std::size_t>(kDotSize) * kDotSize * 4, 0);
    for (std::uint32_t i = 0; i < kDotSize; ++i) {
        for (std::uint32_t j = 0; j < kDotSize; ++j) {
            const float dx = static_cast<float>(j) - kDotCentre;
            const float dy = static_cast<float>(i) - kDotCentre;
            const float d = std::sqrt(dx * dx + dy * dy);
            std::uint8_t alpha;
            // For example, the pixel at row 17, column 17 has dx = dy = 6 and d ≈ 8.49. That gives
            // alpha (9 − 8.49) × 255 ≈ 131.
            if (d <= kDotRadius)
                alpha = 255;
            else if (d <= kDotEdge)
                alpha =
                    static_cast<std::uint8_t>(std::clamp((kDotEdge - d) * 255.0f, 0.0f, 255.0f));
            else
                continue;
            // Row-major, four bytes per pixel.
            std::uint8_t* px = &icon.rgba[(static_cast<std::size_t>(i) * kDotSize + j) * 4];
            px[0] = red;
            px[1] = green;
            px[2] = blue;
            px[3] = alpha;
        }
    }
    return icon;
}

shell::Status update_tray_icon(TrayState& state, std::string_view recording_state) {
    // Held until the end, so concurrent updates land one after the other.
    auto tray = state.tray.lock();
    if (!tray)
        return fail(core::kPoisonedLockText);
    if (!**tray)
        return fail("Tray not initialized");
    TrayHandle& handle = ***tray;

    // Any other text, including an empty one, counts as idle.
    const bool recording = recording_state == "recording";
    const bool transcribing = recording_state == "transcribing";
    const char* tooltip =
        recording ? kRecordingTooltip : (transcribing ? kTranscribingTooltip : kIdleTooltip);
    // The tooltip is set first, so a failing set_icon leaves the new tooltip in place.
    if (auto r = handle.set_tooltip(tooltip); !r)
        return r;

    core::Icon image;
    if (recording || transcribing) {
        image = make_dot_icon(recording ? kRecordingColour : kTranscribingColour);
    } else {
        // Taken while the tray lock is held, in the order TrayState requires.
        auto original = state.original_icon.lock();
        if (!original)
            return fail(core::kPoisonedLockText);
        if (!**original)
            return fail("Original icon not found");
        // A copy, so the stored original stays for the next idle state.
        image = ***original;
    }
    return handle.set_icon(image);
}

void register_commands(core::CommandTable& table) {
    table.add("update_tray_icon", [](const core::Invocation& call) -> core::CommandResult {
        std::string recording_state = call.string_arg("recordingState");
        std::shared_ptr<TrayState> state =
            call.context() ? call.context()->state<TrayState>() : nullptr;
        if (!state)
            return std::unexpected(std::string("Tray not initialized"));
        if (auto r = update_tray_icon(*state, recording_state); !r)
            return std::unexpected(std::move(r.error()));
        return nullptr;
    });
}

} // namespace quilm::tray
