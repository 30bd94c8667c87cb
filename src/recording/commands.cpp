// The five recording commands. Each runs as its own task on the command runtime; the
// slow waits inside them go to the blocking pool (see recording.cpp).
#include "recording/recording.hpp"

#include "shell/shell.hpp"

namespace quilm::recording {

namespace {

core::CommandResult null_or_error(const std::expected<void, std::string>& r) {
    if (!r)
        return std::unexpected(r.error());
    return core::OrderedJson(nullptr);
}

} // namespace

void register_commands(core::CommandTable& table) {
    table.add("start_recording", [](const core::Invocation& call) -> core::CommandResult {
        auto id = call.string_arg("id");
        return null_or_error(start_recording(call.app()->paths(), id));
    });
    table.add("stop_recording", [](const core::Invocation&) -> core::CommandResult {
        auto id = stop_recording();
        if (!id)
            return std::unexpected(id.error());
        return core::OrderedJson(*id);
    });
    table.add("cancel_recording", [](const core::Invocation&) -> core::CommandResult {
        return null_or_error(cancel_recording());
    });
    table.add("discard_recording", [](const core::Invocation& call) -> core::CommandResult {
        return null_or_error(discard_recording(call.string_arg("id")));
    });
    table.add("transcribe_recording", [](const core::Invocation& call) -> core::CommandResult {
        auto result = transcribe_recording(call.string_arg("id"));
        if (!result)
            return std::unexpected(result.error());
        return to_json(*result);
    });
}

} // namespace quilm::recording
