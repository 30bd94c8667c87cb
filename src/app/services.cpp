#include "app/services.hpp"

#include "app/run.hpp"
#include "shell/log_service.hpp"

namespace quilm::app {

std::vector<std::string> platform_service_order() {
    return {"log",     "shell", "fs",   "dialog", "notification",    "clipboard-manager",
            "process", "os",    "http", "store",  "global-shortcut", "updater"};
}

shell::ServiceList make_platform_services(const core::AppPaths& paths) {
    (void)paths;
    shell::ServiceList services;
    services.push_back(shell::make_log_service());
    return services;
}

} // namespace quilm::app
