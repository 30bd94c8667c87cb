#include "app/dispatch.hpp"

#include <memory>

namespace quilm::app {

const core::CommandTable& command_table() {
    // Never destroyed: a command task still queued on a detached worker when the process
    // exits calls its body from here.
    static const core::CommandTable* table = [] {
        auto* t = new core::CommandTable();
        register_all_commands(*t);
        return t;
    }();
    return *table;
}

bool invoke_dispatch(const core::CommandTable& table, core::Runtime& runtime,
                     core::CommandCall&& call) {
    const core::CommandBody* body = table.find(call.name);
    if (!body)
        return false;
    auto owned = std::make_shared<core::CommandCall>(std::move(call));
    runtime.spawn_command_task([body, owned] { core::run_command(*body, *owned); });
    return true;
}

bool invoke_dispatch(core::CommandCall&& call) {
    return invoke_dispatch(command_table(), core::Runtime::global(), std::move(call));
}

} // namespace quilm::app
