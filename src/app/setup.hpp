// The set-up hook that the shell runs on the main thread once the windows exist.
#pragma once

#include "shell/shell.hpp"

namespace quilm::app {

shell::Status setup_app(shell::Shell& app);

} // namespace quilm::app
