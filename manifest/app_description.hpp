// The application description: identity, version, window definitions, package
// information and the default window icon, built once at start on a thread of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/icon.hpp"
#include "core/semver.hpp"
#include "manifest/access_table.hpp"
#include "manifest/embedded_assets.hpp"
#include "manifest/security.hpp"

namespace quilm::manifest {

using SemVer = core::Version;

// Throws std::invalid_argument for a text that is not a semantic version.
SemVer parse_semver(const std::string& text);

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool create = true;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool accept_first_mouse = false;
    bool focus = true;     // focused when first shown
    bool focusable = true; // may take the keyboard focus at all
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// How the program is built and developed; the released program serves the embedded files.
struct BuildSettings {
    std::string dev_url;       // the front end's development server
    std::string frontend_dist; // built front-end files, relative to the native project
    std::vector<std::string> bundle_icons;
};

struct AppSwitches {
    bool global_front_end_objects = true; // the platform interface as page globals
    bool macos_private_api = true;
    bool gtk_application_id = false;
    std::string pattern = "brownfield";
};

struct AppDescription {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    AppSwitches switches;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildSettings build;
    core::OrderedJson plugins; // plugin settings by service name
    PackageInfo package;
    std::optional<core::Icon> default_window_icon;
    const EmbeddedAssets* assets = nullptr;
    AccessTable access;
};

AppDescription build_app_context(const EmbeddedAssets& assets);
AppDescription context_thread_main(const EmbeddedAssets& assets);

// The application icon drawn at `size` pixels square, RGBA.
core::Icon make_application_icon(std::uint32_t size);

} // namespace quilm::manifest
