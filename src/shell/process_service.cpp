/*
 * Serves the "process" service: "restart" answers the page with null, then restarts the
 * application through the shell; other commands, or a call without a shell, are rejected as
 * unsupported.
 */
#include "shell/desktop_services.hpp"
#include "shell/shell.hpp"

namespace quilm::shell {

namespace {

class ProcessService : public PlatformService {
public:
    std::string_view name() const override { return "process"; }
    void invoke(ServiceCall& call) override {
        if (call.command != "restart" || !call.app)
            return call.responder.reject(unsupported_text(call.full_name));
        call.responder.resolve(nullptr);
        call.app->restart_app();
    }
};

} // namespace

std::unique_ptr<PlatformService> make_process_service() {
    return std::make_unique<ProcessService>();
}

} // namespace quilm::shell
