// The five recording commands and the check of what they can record from. Each runs as its own task
// on the command runtime; the slow waits inside them go to the blocking pool (see recording.cpp).
#include "recording/microphone.hpp"
#include "recording/recording.hpp"

#include "core/command_answer.hpp"

namespace quilm::recording {

void register_commands(core::CommandTable& table) {
    table.add("start_recording", [](const core::Invocation& call) -> core::CommandResult {
        auto id = call.string_arg("id");
        return core::command_answer(start_recording(call.context()->paths(), id));
    });
    table.add("stop_recording", [](const core::Invocation&) -> core::CommandResult {
        return core::command_answer(stop_recording());
    });
    table.add("cancel_recording", [](const core::Invocation&) -> core::CommandResult {
        return core::command_answer(cancel_recording());
    });
    table.add("discard_recording", [](const core::Invocation& call) -> core::CommandResult {
        return core::command_answer(discard_recording(call.string_arg("id")));
    });
    table.add("transcribe_recording", [](const core::Invocation& call) -> core::CommandResult {
        return core::command_answer(transcribe_recording(call.string_arg("id")),
                                    [](const auto& result) { return to_json(result); });
    });
    table.add("check_microphone_input", [](const core::Invocation&) -> core::CommandResult {
        return to_json(microphone_input(*audio::default_capture_host()));
    });
}

} // namespace quilm::recording
