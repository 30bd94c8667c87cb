// Shell open: the address goes to the desktop's default handler for its scheme (for a file
// or folder, the handler of its type, such as the file manager) through GIO, which starts
// that handler with the address as one argument and no command interpreter in between. The
// handler runs for the user: it gets the session's umask, not the process's private one.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <string>

#include "core/process.hpp"
#include "shell/desktop_services.hpp"

namespace quilm::shell {

namespace {

struct PendingOpen {
    core::Responder responder;
    std::string address;
};

// In the handler's process, before it starts.
void give_session_umask(gpointer) {
    core::restore_session_umask();
}

void launch(std::unique_ptr<PendingOpen> pending, GAppInfo* handler) {
    GList addresses{pending->address.data(), nullptr, nullptr};
    GError* error = nullptr;
    const bool launched = G_IS_DESKTOP_APP_INFO(handler) &&
                          g_desktop_app_info_launch_uris_as_manager(
                              G_DESKTOP_APP_INFO(handler), &addresses, nullptr, G_SPAWN_SEARCH_PATH,
                              give_session_umask, nullptr, nullptr, nullptr, &error);
    g_object_unref(handler);
    if (launched)
        pending->responder.resolve(nullptr);
    else
        pending->responder.reject(error ? error->message : "cannot open the address");
    g_clear_error(&error);
}

void found_handler(GObject* file, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    GError* error = nullptr;
    GAppInfo* handler = g_file_query_default_handler_finish(G_FILE(file), result, &error);
    if (handler)
        return launch(std::move(pending), handler);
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
        auto pending = std::make_unique<PendingOpen>(std::move(call.responder), *path);
        // As g_app_info_launch_default_for_uri_async finds the handler: by the scheme, else
        // by the type of what the address names, asked for without holding up the main loop.
        char* scheme = g_uri_parse_scheme(path->c_str());
        GAppInfo* handler =
            scheme && *scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
        g_free(scheme);
        if (handler)
            return launch(std::move(pending), handler);
        GFile* file = g_file_new_for_uri(path->c_str());
        g_file_query_default_handler_async(file, G_PRIORITY_DEFAULT, nullptr, found_handler,
                                           pending.release());
        g_object_unref(file);
    }
};

} // namespace

std::unique_ptr<PlatformService> make_shell_open_service() {
    return std::make_unique<ShellOpenService>();
}

} // namespace quilm::shell
