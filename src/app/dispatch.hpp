// The command handler that the shell calls for every front-end command.
#pragma once

#include "core/command.hpp"
#include "core/runtime.hpp"

namespace quilm::app {

// The table of every command the program offers, built once.
const core::CommandTable& command_table();
void register_all_commands(core::CommandTable& table);

// Matches the name byte for byte; starts the command as a task on the runtime and
// returns true, or returns false (the call unanswered) when the name is unknown.
bool invoke_dispatch(const core::CommandTable& table, core::Runtime& runtime,
                     core::CommandCall&& call);
bool invoke_dispatch(core::CommandCall&& call);

} // namespace quilm::app
