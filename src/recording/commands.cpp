// The five recording commands and the check of what they can record from. Each runs as its own task
// on the command runtime; the slow waits inside them go to the blocking pool (see recording.cpp).
#include "recording/microphone.hpp"
#include "recording/recording.hpp"

#include "core/command_answer.hpp"
#include "core/command_context.hpp"

namespace quilm::recording {

void register_commands(core::CommandTable& table) {
    table.add("start_recording", [](const core::Invocation& call) -> core::CommandResult {
        auto id = call.string_arg("id");
        core::CommandContext* context = call.context();
        // The input ending during the recording is told to the front end, which ends the
        // recording and tells the user how much of it was heard.
        auto on_input_ended = [context, id](double seconds, const std::string& error) {
            context->emit_to_front_end(kInputEndedEvent, input_ended_payload(id, seconds, error));
        };
        return core::command_answer(start_recording(context->paths(), id, on_input_ended));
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
