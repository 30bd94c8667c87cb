// The front-end command of the paste module: "simulate_paste".
#pragma once

#include <functional>

#include "core/command.hpp"
#include "core/runtime.hpp"
#include "paste/paste.hpp"

namespace quilm::paste {

// Runs `paste` on the runtime's blocking pool and awaits it: JSON null on success, the
// paste's error code unchanged, or "Paste task failed: {}" when the task itself failed.
core::CommandResult simulate_paste(core::Runtime& runtime, std::function<PasteOutcome()> paste);

void register_commands(core::CommandTable& table);

} // namespace quilm::paste
