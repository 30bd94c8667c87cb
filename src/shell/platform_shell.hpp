// Starting the shell of this platform.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/command.hpp"
#include "manifest/app_description.hpp"
#include "shell/platform_service.hpp"
#include "shell/shell.hpp"

namespace quilm::shell {

using SetupHook = std::function<Status(Shell&)>;
// Returns false when the name is unknown; the shell then rejects the call itself.
using CommandHandler = std::function<bool(core::CommandCall&&)>;

struct ShellConfig {
    core::AppPaths paths;
    manifest::AppDescription description;
    ServiceList services;
    SetupHook setup;
    CommandHandler handler;
};

// Creates the windows, calls the set-up hook on the main thread and runs the event
// loop until the application exits; returns the exit code.
int run_platform_shell(ShellConfig config);

// Shows in a message why the start ends ("Quilm could not start", then `reason`), when a
// display is there to show it; returns once the user has closed it.
void show_start_failure_message(const std::string& reason);

} // namespace quilm::shell
