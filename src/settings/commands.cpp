#include "settings/settings.hpp"

#include "shell/shell.hpp"

namespace quilm::settings {

namespace {

using core::CommandResult;
using core::Invocation;
using core::OrderedJson;

const std::filesystem::path& data_dir(const Invocation& call) {
    return call.app()->paths().app_data_dir;
}

template <class T> CommandResult answer(Result<T> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>)
        return OrderedJson(nullptr);
    else
        return to_json(*result);
}

CommandResult get_settings(const Invocation& call) {
    return answer(load_settings(data_dir(call)));
}

CommandResult set_settings(const Invocation& call) {
    auto settings = call.arg("settings", read_settings);
    return answer(save_settings(data_dir(call), settings));
}

CommandResult get_keybinds(const Invocation& call) {
    return answer(load_keybinds(data_dir(call)));
}

CommandResult set_keybind_command(const Invocation& call) {
    auto name = call.string_arg("name");
    auto accelerator = call.string_arg("accelerator");
    return answer(set_keybind(data_dir(call), name, accelerator));
}

} // namespace

void register_commands(core::CommandTable& table) {
    table.add("get_settings", get_settings);
    table.add("set_settings", set_settings);
    table.add("get_keybinds", get_keybinds);
    table.add("set_keybind", set_keybind_command);
}

} // namespace quilm::settings
