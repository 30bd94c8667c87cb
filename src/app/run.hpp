// The program's start: log sink, platform services, set-up hook, command handler, the
// description built on its own thread, then the shell's event loop.
#pragma once

#include <functional>

#include "manifest/app_description.hpp"
#include "shell/platform_shell.hpp"

namespace quilm::app {

struct RunSeams {
    // Builds the description; the default is the real one.
    std::function<manifest::AppDescription()> describe;
    // Runs the shell; the default is the platform's.
    std::function<int(shell::ShellConfig)> run_shell;
};

// Returns the process exit code.
int run(RunSeams seams = {});

// The platform services in their order of registration.
std::vector<std::string> platform_service_order();

} // namespace quilm::app
