// The set-up hook that the shell runs on the main thread once the windows exist: the
// start-up line, the history database, the tray, the main window's icon, the settings,
// the record-button window, and the clean-up of recordings left by an earlier run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "tray/tray.hpp"

namespace quilm::app {

// What differs between the program and its tests: the version printed, this system's
// version text and the tray's platform.
struct SetupSteps {
    std::string version; // major.minor.patch of the application description
    std::function<std::string()> os_version;
    tray::TrayBuilder build_tray;
};

// The real steps of this program.
SetupSteps default_setup_steps();

// The set-up with the given steps.
shell::Status setup_app_with(shell::Shell& app, const SetupSteps& steps);
shell::Status setup_app(shell::Shell& app);

// "microphone={} accessibility={}" with the two permission states.
std::string permissions_summary();

// The operating-system type word of this build ("linux").
std::string_view os_type_word();

// The version text from the content of /etc/os-release: "{}.{}.{}" of a numeric
// VERSION_ID (missing parts 0), another VERSION_ID as it stands, "Rolling Release" (with
// " ({})" and the codename when there is one) for a rolling release, else "Unknown".
std::string os_version_from_release(std::string_view os_release);

// This system's version text, read from /etc/os-release (or /usr/lib/os-release).
std::string os_version();

} // namespace quilm::app
