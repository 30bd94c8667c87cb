/*
 * Builds the service objects handed to the shell and names the full registration order. Services
 * are pushed in the same relative order as their names in platform_service_order. The updater
 * takes its settings from the description's plugin JSON, its version and the resource folder. The
 * sound service is added only when the description points at embedded assets.
 */
#include "app/services.hpp"

#include "app/run.hpp"
#include "app/sound_service.hpp"
#include "audio/capture.hpp"
#include "shell/desktop_services.hpp"
#include "shell/log_service.hpp"
#include "shell/notifications.hpp"
#include "updater/updater.hpp"

namespace quilm::app {

// Names every service, including those with no object in make_platform_services.
std::vector<std::string> platform_service_order() {
    return {"log",     "shell", "fs",   "dialog", "notification",    "clipboard-manager",
            "process", "os",    "http", "store",  "global-shortcut", "updater",
            "sound"};
}

shell::ServiceList make_platform_services(const core::AppPaths& paths,
                                          const manifest::AppDescription& description) {
    // The file system, dialogs, operating-system queries, HTTP and the store have no
    // service here: their granted commands answer that this platform does not support
    // them.
    shell::ServiceList services;
    services.push_back(shell::make_log_service());
    services.push_back(shell::make_shell_open_service());
    services.push_back(shell::make_notification_service(shell::make_desktop_notifier()));
    services.push_back(shell::make_clipboard_service());
    services.push_back(shell::make_process_service());
    services.push_back(shell::make_global_shortcut_service());
    // updater_config reads the "updater" entry that plugin_settings() puts into the description.
    services.push_back(updater::make_updater_service(
        updater::updater_config(description.plugins, description.version, paths.resource_dir)));
    // A description whose assets pointer is null gets no sound service.
    if (description.assets)
        services.push_back(
            make_sound_service(*description.assets, [](const audio::PcmSound& sound) {
                // Each sound is played through a stream opened with the sound-server answer limit.
                return audio::open_pulse_sound_stream(sound, audio::kSoundServerAnswerLimit);
            }));
    return services;
}

} // namespace quilm::app
