/*
 * Forwards the front end's log records to the native log. The service answers only the "log"
 * command: it maps the integer level argument to a core level, writes the message under the
 * "webview::webview" target and resolves with null. Any other command is rejected as unsupported.
 */
#include "shell/log_service.hpp"

#include "core/log.hpp"

namespace quilm::shell {

namespace {

class LogService : public PlatformService {
public:
    std::string_view name() const override { return "log"; }
    void invoke(ServiceCall& call) override {
        if (call.command != "log") {
            call.responder.reject(unsupported_text(call.full_name));
            return;
        }
        // 1 trace, 2 debug, 3 info, 4 warn, 5 error.
        core::Level level = core::Level::Info;
        // Level 3 and a level that is missing, not an integer or out of range all stay Info; for
        // example, 4 gives Warn, while 7 or the string "4" gives Info.
        if (auto it = call.args.find("level"); it != call.args.end() && it->is_number_integer()) {
            switch (it->get<int>()) {
            case 1:
                level = core::Level::Trace;
                break;
            case 2:
                level = core::Level::Debug;
                break;
            case 4:
                level = core::Level::Warn;
                break;
            case 5:
                level = core::Level::Error;
                break;
            default:
                level = core::Level::Info;
            }
        }
        auto message = call.args.value("message", std::string());
        core::write_log_record(level, "webview::webview", message);
        call.responder.resolve(nullptr);
    }
};

} // namespace

std::unique_ptr<PlatformService> make_log_service() {
    return std::make_unique<LogService>();
}

} // namespace quilm::shell
