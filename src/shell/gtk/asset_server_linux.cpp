// The origin server on libsoup 3: one handler for every path, answered from memory.
// Requests are judged on their head: libsoup would read a whole body into memory before
// any handler runs. Every answer closes its connection, because libsoup 3.2 leaks the
// descriptor of a kept-alive connection that the client closes.
//
// The server accepts its connections itself and hands them to libsoup: libsoup's own
// listener stops for good at the first failed accept (no descriptor left), and keeps an
// idle connection for ever. Here another local user's connections cannot use up the
// program's descriptors: a connection must send its request head within 5 s and ends
// within 30 s whatever it does; no more than a few dozen are open at once, a new one
// taking the place of the oldest that has sent nothing yet; and an accept that fails
// pauses the listener briefly instead of ending it or spinning on it.
#include <algorithm>
#include <fmt/format.h>
#include <libsoup/soup.h>
#include <vector>

#include "core/log.hpp"
#include "shell/asset_server.hpp"

namespace quilm::shell {

namespace {

constexpr std::size_t kMaxConnections = 32;   // open and not yet ended by the server
constexpr std::size_t kMaxEnding = 32;        // ended, waiting for libsoup to close them
constexpr gint64 kHeadDeadlineUs = 5'000'000; // from the accept to the whole head
constexpr gint64 kLifetimeUs = 30'000'000;    // from the accept to the close
constexpr gint64 kEvictableUs = 100'000;      // a fresh connection is left its first moment
constexpr gint64 kForceCloseUs = 2'000'000;   // an ended connection libsoup did not close
constexpr guint kIdleTimeoutSeconds = 10;     // no byte either way
constexpr guint kSweepMs = 100;
constexpr guint kAcceptPauseMs = 250;

struct Tracked {
    GSocket* socket = nullptr; // our reference
    gint64 accepted_us = 0;
    bool head = false;   // its request head has arrived
    gint64 ended_us = 0; // when the server shut it down, 0 while open
};

// The accepted socket a request arrived on, kept on its SoupServerMessage:
// soup_server_message_get_socket() answers null for a stream handed to libsoup, and two
// connections from different addresses can share one port number, so the remote address
// does not tell them apart.
constexpr char kSocketKey[] = "quilm-origin-socket";

} // namespace

struct AssetServer::Impl {
    const manifest::EmbeddedAssets* assets = nullptr;
    manifest::SecurityConfig security;
    SoupServer* server = nullptr;
    GSocket* listener = nullptr;
    // The thread-default context at the start: the listener, its timers and libsoup's
    // reading all run there.
    GMainContext* context = nullptr;
    GSource* accepting = nullptr;
    GSource* resume = nullptr;
    GSource* sweep = nullptr;
    // The connection being handed to libsoup, which starts its request at once.
    GSocket* arriving = nullptr;
    bool warned_accept = false;
    std::uint16_t port = 0;
    std::vector<Tracked> connections;
    // Read and set on the server's own context only (the main thread's).
    std::string start_theme = "system";

    ~Impl() {
        stop_accepting();
        drop_source(resume);
        drop_source(sweep);
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
        for (auto& c : connections) {
            g_socket_close(c.socket, nullptr);
            g_object_unref(c.socket);
        }
        if (listener) {
            g_socket_close(listener, nullptr);
            g_object_unref(listener);
        }
        if (context)
            g_main_context_unref(context);
    }

    static void drop_source(GSource*& source) {
        if (!source)
            return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
    // A timer on the server's context; the caller holds the reference it answers.
    GSource* add_timeout(guint ms, GSourceFunc callback) {
        GSource* source = g_timeout_source_new(ms);
        g_source_set_callback(source, callback, this, nullptr);
        g_source_attach(source, context);
        return source;
    }

    void start_accepting();
    void stop_accepting() { drop_source(accepting); }
    // Accepting again after `ms`, or at the sweep once a place is free.
    void pause_accepting(guint ms);
    void keep_sweeping();
    void end(Tracked& c, gint64 now) {
        g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
        c.ended_us = now;
    }
    // Drops the connections libsoup has closed and ends those past their time; true while
    // any is left.
    bool sweep_connections();
    std::size_t open_count() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(connections, [](const Tracked& c) { return c.ended_us == 0; }));
    }
    // Ends the oldest connection that has sent no head since its first moment.
    bool evict_oldest_idle(gint64 now) {
        Tracked* oldest = nullptr;
        for (auto& c : connections)
            if (c.ended_us == 0 && !c.head && now - c.accepted_us >= kEvictableUs &&
                (!oldest || c.accepted_us < oldest->accepted_us))
                oldest = &c;
        if (!oldest)
            return false;
        end(*oldest, now);
        return true;
    }
    // The connection `msg` arrived on, while it is open. The message holds a reference to
    // its socket, so no later connection can have the same one meanwhile.
    Tracked* find(SoupServerMessage* msg) {
        auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), kSocketKey));
        if (!socket)
            return nullptr;
        for (auto& c : connections)
            if (c.socket == socket && !g_socket_is_closed(c.socket))
                return &c;
        return nullptr;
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
void answer_and_close(SoupServerMessage* msg, GSocket* socket, const AssetResponse& response) {
    std::string text =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status, soup_status_get_phrase(response.status));
    for (const auto& [name, value] : response.headers)
        text += fmt::format("{}: {}\r\n", name, value);
    text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        response.content_type, response.body.size());
    if (std::string_view(soup_server_message_get_method(msg)) != "HEAD")
        text += response.body;

    g_object_ref(socket);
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
    Tracked* connection = impl->find(msg);
    if (connection)
        connection->head = true;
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
    if (body && connection)
        answer_and_close(msg, connection->socket, *refusal);
    else
        set_response(msg, *refusal);
}

// libsoup starts the request of a connection while accepting it, and every answer closes
// its connection, so each request is the first and only one of the connection arriving.
// One libsoup started otherwise would find no connection and be answered the slow way,
// after its body.
void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
    auto* impl = static_cast<AssetServer::Impl*>(data);
    if (impl->arriving)
        g_object_set_data_full(G_OBJECT(msg), kSocketKey, g_object_ref(impl->arriving),
                               g_object_unref);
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
    auto response =
        serve_decoded_path(*impl->assets, impl->security, soup_server_message_get_method(msg),
                           path ? path : "/", impl->start_theme);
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

void AssetServer::set_start_theme(std::string word) {
    impl_->start_theme = std::move(word);
}

std::string AssetServer::origin() const {
    return origin_for_port(impl_->port);
}

namespace {

gboolean on_incoming(GSocket* listener, GIOCondition, gpointer data) {
    auto* impl = static_cast<AssetServer::Impl*>(data);
    const gint64 now = g_get_monotonic_time();
    impl->sweep_connections();
    if ((impl->open_count() >= kMaxConnections && !impl->evict_oldest_idle(now)) ||
        impl->connections.size() >= kMaxConnections + kMaxEnding) {
        // Full: the next connection waits in the backlog until a place is free.
        impl->pause_accepting(0);
        return G_SOURCE_REMOVE;
    }
    GError* error = nullptr;
    GSocket* client = g_socket_accept(listener, nullptr, &error);
    if (!client) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_clear_error(&error);
            return G_SOURCE_CONTINUE;
        }
        // Out of descriptors, say: the connection stays in the backlog, and accepting
        // again at once would spin the main thread.
        if (!impl->warned_accept)
            core::log_warn("quilm_desktop_lib::shell",
                           "the origin cannot accept a connection: {}; trying again",
                           error->message);
        impl->warned_accept = true;
        g_clear_error(&error);
        impl->pause_accepting(kAcceptPauseMs);
        return G_SOURCE_REMOVE;
    }
    impl->warned_accept = false;
    g_socket_set_timeout(client, kIdleTimeoutSeconds);
    GSocketAddress* local = g_socket_get_local_address(client, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(client);
    bool served = false;
    if (local && remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
        // Tracked first: libsoup reads a head that is there already before it returns.
        impl->connections.push_back({client, now});
        impl->arriving = client;
        served =
            soup_server_accept_iostream(impl->server, G_IO_STREAM(stream), local, remote, &error);
        impl->arriving = nullptr;
        if (!served)
            impl->connections.pop_back();
    }
    if (served) {
        impl->keep_sweeping();
    } else {
        if (error)
            core::log_warn("quilm_desktop_lib::shell", "the origin dropped a connection: {}",
                           error->message);
        g_clear_error(&error);
        g_socket_close(client, nullptr);
        g_object_unref(client);
    }
    g_object_unref(stream);
    if (local)
        g_object_unref(local);
    if (remote)
        g_object_unref(remote);
    return G_SOURCE_CONTINUE;
}

} // namespace

void AssetServer::Impl::start_accepting() {
    if (accepting)
        return;
    accepting = g_socket_create_source(listener, G_IO_IN, nullptr);
    // Below libsoup's reading: a connection just accepted reads its head before the next
    // accept, so a flood of new connections never takes its place.
    g_source_set_priority(accepting, G_PRIORITY_LOW);
    g_source_set_callback(accepting, G_SOURCE_FUNC(on_incoming), this, nullptr);
    g_source_attach(accepting, context);
}

void AssetServer::Impl::pause_accepting(guint ms) {
    stop_accepting();
    if (ms && !resume)
        resume = add_timeout(ms, [](gpointer data) -> gboolean {
            auto* impl = static_cast<AssetServer::Impl*>(data);
            drop_source(impl->resume);
            impl->start_accepting();
            return G_SOURCE_REMOVE;
        });
    keep_sweeping();
}

void AssetServer::Impl::keep_sweeping() {
    if (sweep)
        return;
    sweep = add_timeout(kSweepMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<AssetServer::Impl*>(data);
        const bool left = impl->sweep_connections();
        // Paused because full: a place is free again.
        if (!impl->accepting && !impl->resume &&
            impl->connections.size() < kMaxConnections + kMaxEnding)
            impl->start_accepting();
        if (left || !impl->accepting)
            return G_SOURCE_CONTINUE;
        drop_source(impl->sweep);
        return G_SOURCE_REMOVE;
    });
}

bool AssetServer::Impl::sweep_connections() {
    const gint64 now = g_get_monotonic_time();
    std::erase_if(connections, [&](Tracked& c) {
        // libsoup closed it, or it ignored the end: the descriptor goes now.
        const bool gone =
            g_socket_is_closed(c.socket) || (c.ended_us != 0 && now - c.ended_us >= kForceCloseUs);
        if (!gone)
            return false;
        g_socket_close(c.socket, nullptr);
        g_object_unref(c.socket);
        return true;
    });
    for (auto& c : connections)
        if (c.ended_us == 0 && ((!c.head && now - c.accepted_us >= kHeadDeadlineUs) ||
                                now - c.accepted_us >= kLifetimeUs))
            end(c, now);
    return !connections.empty();
}

std::expected<std::unique_ptr<AssetServer>, std::string>
AssetServer::start(const manifest::EmbeddedAssets& assets, manifest::SecurityConfig security,
                   std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    impl->context = g_main_context_ref_thread_default();
    impl->assets = &assets;
    impl->security = std::move(security);
    impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", nullptr, nullptr));
    soup_server_add_handler(impl->server, nullptr, handle_request, impl.get(), nullptr);
    g_signal_connect(impl->server, "request-started", G_CALLBACK(on_request_started), impl.get());

    auto failed = [&](GError* error) {
        std::string reason = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("cannot serve the front end on " + std::string(kOriginHost) + ":" +
                               std::to_string(port) + ": " + reason);
    };
    GError* error = nullptr;
    impl->listener =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
    if (!impl->listener)
        return failed(error);
    g_socket_set_blocking(impl->listener, FALSE);
    g_socket_set_listen_backlog(impl->listener, 128);
    GInetAddress* loopback = g_inet_address_new_from_string(std::string(kOriginHost).c_str());
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    const bool bound = g_socket_bind(impl->listener, address, TRUE, &error);
    g_object_unref(address);
    if (!bound || !g_socket_listen(impl->listener, &error))
        return failed(error);

    impl->port = port;
    if (GSocketAddress* local = g_socket_get_local_address(impl->listener, nullptr)) {
        impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
    }
    impl->start_accepting();
    return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

} // namespace quilm::shell
