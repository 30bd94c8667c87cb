// The platform services offered to the front end, in their order of registration:
// logging, shell open, file system, dialogs, notifications, clipboard, process
// control, operating-system information, HTTP, key-value store, system-wide
// shortcuts, updater, the dictation sounds.
#pragma once

#include "core/paths.hpp"
#include "manifest/app_description.hpp"
#include "shell/platform_service.hpp"

namespace quilm::app {

// The updater is configured by the description's plugin settings and version, and
// replaces the program folder the executable runs from.
shell::ServiceList make_platform_services(const core::AppPaths& paths,
                                          const manifest::AppDescription& description);

} // namespace quilm::app
