// The recogniser's two front-end commands; both only query the file system.
#include "whisper/whisper.hpp"

namespace quilm::whisper {

void register_commands(core::CommandTable& table) {
    table.add("check_whisper_available", [](const core::Invocation& call) -> core::CommandResult {
        return core::OrderedJson(whisper_available(call.context()->paths()));
    });
    table.add("get_model_info", [](const core::Invocation& call) -> core::CommandResult {
        return model_info_json(model_info(whisper_model_path(call.context()->paths())));
    });
}

} // namespace quilm::whisper
