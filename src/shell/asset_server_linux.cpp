// The origin server on libsoup 3: one handler for every path, answered from memory.
#include <libsoup/soup.h>

#include "core/log.hpp"
#include "shell/asset_server.hpp"

namespace quilm::shell {

struct AssetServer::Impl {
    const manifest::EmbeddedAssets* assets = nullptr;
    manifest::SecurityConfig security;
    SoupServer* server = nullptr;
    std::uint16_t port = 0;

    ~Impl() {
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
    }
};

namespace {

void handle_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* impl = static_cast<AssetServer::Impl*>(data);
    // libsoup hands over the path with its escapes decoded and its dot segments removed;
    // decoding it again would turn "%2561" into "a".
    const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
    auto response = serve_decoded_path(*impl->assets, impl->security,
                                       soup_server_message_get_method(msg), path ? path : "/");
    if (response.status >= 500)
        core::log_error("quilm_desktop_lib::shell", "serving {}: {}", path ? path : "/",
                        response.body);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_server_message_set_status(msg, response.status, nullptr);
    soup_server_message_set_response(msg, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
}

} // namespace

AssetServer::AssetServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AssetServer::~AssetServer() = default;

std::uint16_t AssetServer::port() const {
    return impl_->port;
}

std::string AssetServer::origin() const {
    return origin_for_port(impl_->port);
}

std::expected<std::unique_ptr<AssetServer>, std::string>
AssetServer::start(const manifest::EmbeddedAssets& assets, manifest::SecurityConfig security,
                   std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    impl->assets = &assets;
    impl->security = std::move(security);
    impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", nullptr, nullptr));
    soup_server_add_handler(impl->server, nullptr, handle_request, impl.get(), nullptr);

    GInetAddress* loopback = g_inet_address_new_from_string(std::string(kOriginHost).c_str());
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    GError* error = nullptr;
    gboolean listening =
        soup_server_listen(impl->server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    if (!listening) {
        std::string reason = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("cannot serve the front end on " + std::string(kOriginHost) + ":" +
                               std::to_string(port) + ": " + reason);
    }

    impl->port = port;
    GSList* uris = soup_server_get_uris(impl->server);
    if (uris)
        impl->port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

} // namespace quilm::shell
