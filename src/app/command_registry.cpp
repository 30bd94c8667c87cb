// Every module registers its own commands here, one line each.
#include "app/dispatch.hpp"

namespace quilm::app {

void register_all_commands(core::CommandTable& table) {
    (void)table;
}

} // namespace quilm::app
