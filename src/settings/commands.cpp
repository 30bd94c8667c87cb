/*
 * Exposes settings and key bindings as four named commands. Each handler takes the data folder
 * from the invocation's context and hands the load or save result, with the records' JSON form, to
 * command_answer.
 */
#include "settings/settings.hpp"

#include "core/command_answer.hpp"

namespace quilm::settings {

namespace {

using core::CommandResult;
using core::Invocation;
using core::OrderedJson;

core::DataFolder& data_dir(const Invocation& call) {
    return *call.context()->paths().data_folder;
}

// The settings' own JSON form, for the answers.
auto as_json = [](const auto& value) { return to_json(value); };

CommandResult get_settings(const Invocation& call) {
    return core::command_answer(load_settings(data_dir(call)), as_json);
}

CommandResult set_settings(const Invocation& call) {
    // Read with read_settings, so the argument must give every field of the record.
    auto settings = call.arg("settings", read_settings);
    return core::command_answer(save_settings(data_dir(call), settings), as_json);
}

CommandResult get_keybinds(const Invocation& call) {
    return core::command_answer(load_keybinds(data_dir(call)), as_json);
}

CommandResult set_keybind_command(const Invocation& call) {
    auto name = call.string_arg("name");
    auto accelerator = call.string_arg("accelerator");
    // set_keybind rejects a name that is not one of the key binding fields.
    return core::command_answer(set_keybind(data_dir(call), name, accelerator), as_json);
}

} // namespace

void register_commands(core::CommandTable& table) {
    table.add("get_settings", get_settings);
    table.add("set_settings", set_settings);
    table.add("get_keybinds", get_keybinds);
    table.add("set_keybind", set_keybind_command);
}

} // namespace quilm::settings
