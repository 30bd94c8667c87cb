// Shell open: the address goes to the desktop's default handler for its scheme through
// GIO, which starts that handler with the address as one argument and no command
// interpreter in between.
#include <gio/gio.h>

#include "shell/desktop_services.hpp"

namespace quilm::shell {

namespace {

struct PendingOpen {
    core::Responder responder;
};

void opened(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        pending->responder.resolve(nullptr);
        return;
    }
    pending->responder.reject(error ? error->message : "cannot open the address");
    g_clear_error(&error);
}

class ShellOpenService : public PlatformService {
public:
    std::string_view name() const override { return "shell"; }
    void invoke(ServiceCall& call) override {
        if (call.command != "open")
            return call.responder.reject(unsupported_text(call.full_name));
        auto path = call.arg("path", core::read_string);
        if (!path)
            return call.responder.reject(path.error());
        auto* pending = new PendingOpen{std::move(call.responder)};
        g_app_info_launch_default_for_uri_async(path->c_str(), nullptr, nullptr, opened, pending);
    }
};

} // namespace

std::unique_ptr<PlatformService> make_shell_open_service() {
    return std::make_unique<ShellOpenService>();
}

} // namespace quilm::shell
