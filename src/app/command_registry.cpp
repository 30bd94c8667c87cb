// Every module registers its own commands here, one line each.
#include "app/dispatch.hpp"
#include "app/window_commands.hpp"
#include "database/commands.hpp"
#include "fnwatcher/fnwatcher.hpp"
#include "install_id/install_id.hpp"
#include "paste/commands.hpp"
#include "permissions/permissions.hpp"
#include "recording/recording.hpp"
#include "settings/settings.hpp"
#include "tray/tray.hpp"
#include "whisper/whisper.hpp"
#include "whisper_stream/live_stream.hpp"

namespace quilm::app {

// Called once by command_table(), which builds the table on first use and never frees it.
void register_all_commands(core::CommandTable& table) {
    (void)table;
    // Each module adds its own commands to the same table. A name found there is run by
    // invoke_dispatch as a task on the runtime.
    register_window_commands(table);
    tray::register_commands(table);
    permissions::register_commands(table);
    fnwatcher::register_commands(table);
    install_id::register_commands(table);
    paste::register_commands(table);
    recording::register_commands(table);
    whisper::register_commands(table);
    database::register_commands(table);
    settings::register_commands(table);
    whisper_stream::register_commands(table);
}

} // namespace quilm::app
