// The origin server on libsoup 3: one handler for every path, answered from memory.
// Requests are judged on their head: libsoup would read a whole body into memory before
// any handler runs. Every answer closes its connection, because libsoup 3.2 leaks the
// descriptor of a kept-alive connection that the client closes.
#include <fmt/format.h>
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

void set_response(SoupServerMessage* msg, const AssetResponse& response) {
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_server_message_set_status(msg, response.status, nullptr);
    soup_server_message_set_response(msg, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
}

// Answers without reading the body that follows the head: the connection is taken from
// libsoup, the answer written and the connection closed.
void answer_and_close(SoupServerMessage* msg, const AssetResponse& response) {
    std::string text =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status, soup_status_get_phrase(response.status));
    for (const auto& [name, value] : response.headers)
        text += fmt::format("{}: {}\r\n", name, value);
    text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        response.content_type, response.body.size());
    if (std::string_view(soup_server_message_get_method(msg)) != "HEAD")
        text += response.body;

    GSocket* socket = G_SOCKET(g_object_ref(soup_server_message_get_socket(msg)));
    GIOStream* stream = soup_server_message_steal_connection(msg);
    // A fresh connection's send buffer takes the few hundred bytes at once; the time
    // limit only bounds a peer that never reads.
    g_socket_set_timeout(socket, 1);
    GError* error = nullptr;
    if (g_socket_send_with_blocking(socket, text.data(), text.size(), TRUE, nullptr, &error) < 0) {
        core::log_warn("quilm_desktop_lib::shell", "refusing a request: {}", error->message);
        g_clear_error(&error);
    }
    if (stream) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
}

bool has_body(SoupMessageHeaders* request) {
    switch (soup_message_headers_get_encoding(request)) {
    case SOUP_ENCODING_NONE:
        return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
        return soup_message_headers_get_content_length(request) > 0;
    default:
        return true;
    }
}

// After libsoup's own look at the head, before it reads the body.
void on_got_headers(SoupServerMessage* msg, gpointer data) {
    auto* impl = static_cast<AssetServer::Impl*>(data);
    SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
    const bool body = has_body(request);
    std::optional<AssetResponse> refusal;
    if (guint status = soup_server_message_get_status(msg); status != 0) {
        // libsoup refused the request itself (an https address on this plain server, say)
        // and would still read its body.
        if (!body)
            return;
        refusal =
            AssetResponse{status, "text/plain; charset=utf-8", soup_status_get_phrase(status), {}};
    } else {
        const char* host = soup_message_headers_get_one(request, "Host");
        refusal = refuse_request_head(soup_server_message_get_method(msg),
                                      host ? std::optional<std::string_view>(host) : std::nullopt,
                                      impl->port, body);
    }
    if (!refusal)
        return;
    if (body)
        answer_and_close(msg, *refusal);
    else
        set_response(msg, *refusal);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Connection",
                                "close");
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), data);
}

// libsoup answers each range from a copy of the file, so thousands of ranges in one
// request would build a giant answer on the main loop: one range is served, a request
// for more gets the whole file.
void serve_at_most_one_range(SoupServerMessage* msg, std::size_t total) {
    SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
    SoupRange* ranges = nullptr;
    int count = 0;
    if (!soup_message_headers_get_ranges(request, static_cast<goffset>(total), &ranges, &count))
        return;
    soup_message_headers_free_ranges(request, ranges);
    if (count > 1)
        soup_message_headers_remove(request, "Range");
}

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

    serve_at_most_one_range(msg, response.body.size());
    set_response(msg, response);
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
    g_signal_connect(impl->server, "request-started", G_CALLBACK(on_request_started), impl.get());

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
