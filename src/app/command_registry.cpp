// Every module registers its own commands here, one line each.
#include "app/dispatch.hpp"
#include "paste/commands.hpp"

namespace quilm::app {

void register_all_commands(core::CommandTable& table) {
    (void)table;
    paste::register_commands(table);
}

} // namespace quilm::app
