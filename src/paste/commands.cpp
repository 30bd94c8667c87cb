/*
 * Adapts the synthesized paste to a front-end command, running it off the caller's thread and
 * turning its two layers of failure into error texts.
 */
#include "paste/commands.hpp"

#include <fmt/format.h>

namespace quilm::paste {

core::CommandResult simulate_paste(core::Runtime& runtime, std::function<PasteOutcome()> paste) {
    auto outcome = runtime.run_blocking_task(std::move(paste)).await();
    if (!outcome)
        return std::unexpected(fmt::format("Paste task failed: {}", outcome.error()));
    // The outer check covers the task; this one covers the paste's own refusal.
    if (!*outcome)
        return std::unexpected(outcome->error());
    return nullptr;
}

void register_commands(core::CommandTable& table) {
    table.add("simulate_paste", [](const core::Invocation&) -> core::CommandResult {
        return simulate_paste(core::Runtime::global(), [] { return send_paste_keystrokes(); });
    });
}

} // namespace quilm::paste
