#include "manifest/app_description.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "manifest/release_identity.hpp"

namespace quilm::manifest {

SemVer parse_semver(const std::string& text) {
    // The description's own version is written bare: no "v" in front.
    auto v = text.starts_with('v') ? std::nullopt : core::parse_version(text);
    if (!v)
        throw std::invalid_argument("invalid version: " + text);
    return *v;
}

core::Icon make_application_icon(std::uint32_t size) {
    // An indigo rounded square with a white microphone: capsule, cradle and stand.
    core::Icon icon;
    icon.width = icon.height = size;
    icon.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const double s = size;
    auto coverage = [](double d) { return std::clamp(0.5 - d, 0.0, 1.0); };
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            double px = (x + 0.5) / s, py = (y + 0.5) / s;
            // Rounded square background.
            double r = 0.22, cx = std::clamp(px, r, 1 - r), cy = std::clamp(py, r, 1 - r);
            double bg = coverage((std::hypot(px - cx, py - cy) - r) * s);
            // Capsule from y 0.2 to 0.55, half width 0.11.
            double qy = std::clamp(py, 0.31, 0.44);
            double capsule = coverage((std::hypot(px - 0.5, py - qy) - 0.11) * s);
            // Cradle: a ring segment below the capsule.
            double ring = std::abs(std::hypot(px - 0.5, py - 0.45) - 0.19) - 0.035;
            double cradle = py > 0.45 ? coverage(ring * s) : 0.0;
            // Stand.
            double stand = (std::abs(px - 0.5) < 0.035 && py > 0.63 && py < 0.78) ? 1.0 : 0.0;
            double base = (std::abs(px - 0.5) < 0.15 && std::abs(py - 0.79) < 0.035) ? 1.0 : 0.0;
            double white = std::max({capsule, cradle, stand, base});
            auto* out = &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            double rr = 0x63 + (255 - 0x63) * white, gg = 0x66 + (255 - 0x66) * white,
                   bb = 0xf1 + (255 - 0xf1) * white;
            out[0] = static_cast<std::uint8_t>(std::lround(rr));
            out[1] = static_cast<std::uint8_t>(std::lround(gg));
            out[2] = static_cast<std::uint8_t>(std::lround(bb));
            out[3] = static_cast<std::uint8_t>(std::lround(bg * 255));
        }
    }
    return icon;
}

AppDescription build_app_context(const EmbeddedAssets& assets) {
    AppDescription d;
    d.product_name = "Quilm";
    d.main_binary_name = "quilm-shell";
    d.version = std::string(release_version());
    d.identifier = "com.norvalstead.quilm";

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Quilm";
    main.width = 900;
    main.height = 600;
    main.min_width = 550;
    main.min_height = 420;
    main.accept_first_mouse = true;

    WindowConfig button;
    button.label = "record-button";
    button.url = "/record-button";
    button.title = "";
    button.width = 100;
    button.height = 100;
    button.visible = false;
    button.resizable = false;
    button.decorations = false;
    button.transparent = true;
    button.shadow = false;
    button.always_on_top = true;
    button.skip_taskbar = true;
    button.accept_first_mouse = true;
    // The button needs no keyboard; taking the focus would make the paste that follows a
    // click find Quilm in front instead of the application the user was typing in.
    button.focus = false;
    button.focusable = false;

    d.windows = {main, button};
    d.security = security_config();
    d.build.dev_url = "http://localhost:1420/";
    d.build.frontend_dist = "../dist";
    d.build.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                            "icons/icon.icns", "icons/icon.ico"};
    d.plugins = plugin_settings();
    d.package = PackageInfo{"Quilm", parse_semver(std::string(release_version())), "Quilm",
                            "Quilm - Audio Transcription App", "quilm-desktop"};
    // The system's large-icon size on this platform.
    d.default_window_icon = make_application_icon(32);
    d.assets = &assets;
    d.access = build_access_table();
    return d;
}

AppDescription context_thread_main(const EmbeddedAssets& assets) {
    return build_app_context(assets);
}

} // namespace quilm::manifest
