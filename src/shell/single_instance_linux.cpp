// In the runtime folder the claim is a lock (flock) on "{app_id}.lock", held for the life
// of the process, and the socket "{app_id}.socket" that the holder binds after taking the
// lock: a socket file left by a copy that died is replaced, and a copy that has just ended
// frees the lock for the next start. The abstract name (where no runtime folder serves)
// carries the user id, and the peer's credentials are checked on both sides.
#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace quilm::shell {

namespace {

using core::Fd;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "quilm_shell::instance";
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";
// Later starts' connections: at most this many at once, each given this long to ask.
constexpr std::size_t kMaxConnections = 8;
constexpr guint kRequestDeadlineMs = 2000;
// A failing accept (no descriptor left) pauses the listener this long instead of spinning.
constexpr guint kAcceptPauseMs = 250;
constexpr auto kRetry = std::chrono::milliseconds(50);

std::string errno_text(int error = errno) {
    return std::strerror(error);
}

// Where the name lives: a socket path with its lock in the runtime folder, or an abstract
// address.
struct Place {
    sockaddr_un address{};
    socklen_t size = 0;
    std::string socket_path; // empty for the abstract name
    std::string lock_path;
};

// The runtime folder when it is the user's own and closed to everyone else; nothing
// otherwise (not set, not absolute, a link, another owner, open to others).
std::optional<std::string> private_runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/')
        return std::nullopt;
    struct stat st {};
    if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::string(dir);
}

Place place_of(const std::string& app_id) {
    Place place;
    place.address.sun_family = AF_UNIX;
    if (auto dir = private_runtime_dir()) {
        std::string path = fmt::format("{}/{}.socket", *dir, app_id);
        if (path.size() < sizeof place.address.sun_path) {
            std::memcpy(place.address.sun_path, path.c_str(), path.size() + 1);
            place.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            place.socket_path = std::move(path);
            place.lock_path = fmt::format("{}/{}.lock", *dir, app_id);
            return place;
        }
    }
    // The abstract address: a leading NUL, then the name (not NUL-terminated).
    std::string name = fmt::format("{}.instance.{}", app_id, ::getuid());
    name.resize(std::min(name.size(), sizeof place.address.sun_path - 1));
    std::memcpy(place.address.sun_path + 1, name.data(), name.size());
    place.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return place;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

bool peer_is_this_user(int fd) {
    return peer_uid(fd) == ::getuid();
}

} // namespace

// A later start's connection, until its request has arrived or its time is up.
struct Connection {
    SingleInstance::State* owner = nullptr;
    Fd fd;
    guint watch = 0;
    guint deadline = 0;
    std::string received;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // A connection's sources go with it, whether it is done or the guard ends.
    ~Connection() {
        if (watch)
            g_source_remove(watch);
        if (deadline)
            g_source_remove(deadline);
    }
};

struct SingleInstance::State {
    Fd lock;
    Fd listener;
    std::string socket_path;
    guint watch = 0;
    guint pause = 0;
    std::function<void()> show;
    std::vector<std::unique_ptr<Connection>> connections;

    void listen();
    void pause_listening();
    void drop(Connection* connection) {
        std::erase_if(connections, [&](const auto& c) { return c.get() == connection; });
        // A place came free: accept again if the listener waited for one.
        if (!watch && !pause)
            listen();
    }
};

namespace {

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return G_SOURCE_CONTINUE;
    if (n > 0) {
        connection->received.append(buffer, static_cast<std::size_t>(n));
        if (connection->received.size() < kRequest.size() &&
            std::string_view(kRequest).starts_with(connection->received))
            return G_SOURCE_CONTINUE;
    }
    if (connection->received == kRequest) {
        core::log_info(kTarget, "a second start asked for the main window");
        if (connection->owner->show)
            connection->owner->show();
        (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // The watch goes with the connection: returning REMOVE keeps GLib from removing it
    // a second time.
    connection->watch = 0;
    connection->owner->drop(connection);
    return G_SOURCE_REMOVE;
}

gboolean on_request_deadline(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    connection->deadline = 0;
    connection->owner->drop(connection);
    return G_SOURCE_REMOVE;
}

gboolean on_listener(gint fd, GIOCondition, gpointer data) {
    auto* state = static_cast<SingleInstance::State*>(data);
    Fd accepted(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (accepted.get() < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
            return G_SOURCE_CONTINUE;
        // Out of descriptors (or memory): the pending connection stays readable, so
        // accepting again at once would spin the main thread. Try again a little later.
        core::log_warn(kTarget, "cannot accept a second start's request: {}", errno_text());
        state->watch = 0;
        state->pause_listening();
        return G_SOURCE_REMOVE;
    }
    if (!peer_is_this_user(accepted.get())) {
        core::log_warn(kTarget, "refused a request from a process of another user");
        return G_SOURCE_CONTINUE;
    }
    auto connection = std::make_unique<Connection>();
    connection->owner = state;
    connection->fd = std::move(accepted);
    connection->watch = g_unix_fd_add(connection->fd.get(),
                                      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      on_connection, connection.get());
    connection->deadline = g_timeout_add(kRequestDeadlineMs, on_request_deadline, connection.get());
    state->connections.push_back(std::move(connection));
    if (state->connections.size() < kMaxConnections)
        return G_SOURCE_CONTINUE;
    // Full: the next connection waits in the backlog until one of these is done.
    state->watch = 0;
    return G_SOURCE_REMOVE;
}

gboolean on_pause_end(gpointer data) {
    auto* state = static_cast<SingleInstance::State*>(data);
    state->pause = 0;
    if (state->connections.size() < kMaxConnections)
        state->listen();
    return G_SOURCE_REMOVE;
}

// Sends the request on a connected socket and waits for the answer.
Status ask_to_show(int fd, Clock::time_point until, std::chrono::milliseconds deadline) {
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, ms.count()));
    };
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size()))
        return std::unexpected(fmt::format("cannot ask the running copy: {}", errno_text()));
    std::string answer;
    while (answer.size() < kAnswer.size()) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, left_ms());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::unexpected(
                fmt::format("the running copy did not answer within {} ms", deadline.count()));
        char buffer[16];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer != kAnswer)
        return std::unexpected(std::string("the running copy refused to show its window"));
    return {};
}

// The guard of a start that took the name: listening on its socket.
std::expected<std::unique_ptr<SingleInstance>, std::string> listen_on(const Place& place,
                                                                      Fd listener, Fd lock) {
    if (::listen(listener.get(), 8) != 0)
        return std::unexpected(fmt::format("cannot listen on the local socket: {}", errno_text()));
    auto state = std::make_unique<SingleInstance::State>();
    state->lock = std::move(lock);
    state->listener = std::move(listener);
    state->socket_path = place.socket_path;
    return std::make_unique<SingleInstance>(std::move(state));
}

Fd new_socket() {
    return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

std::expected<InstanceClaim, std::string> unguarded(std::string why) {
    InstanceClaim claim;
    claim.unguarded = std::move(why);
    return claim;
}

std::expected<InstanceClaim, std::string> guarded(std::unique_ptr<SingleInstance> guard) {
    InstanceClaim claim;
    claim.guard = std::move(guard);
    return claim;
}

std::expected<InstanceClaim, std::string> shown(Status asked) {
    if (!asked)
        return std::unexpected(asked.error());
    InstanceClaim claim;
    claim.shown = true;
    return claim;
}

// The runtime folder: whoever holds the lock is the running copy.
std::expected<InstanceClaim, std::string> claim_in_folder(const Place& place,
                                                          std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        Fd lock(::open(place.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            return unguarded(fmt::format("cannot open {}: {}", place.lock_path, errno_text()));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // Ours: a socket file there is a dead copy's.
            ::unlink(place.socket_path.c_str());
            Fd listener = new_socket();
            if (listener.get() < 0)
                return unguarded(fmt::format("cannot make a local socket: {}", errno_text()));
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place.address),
                       place.size) != 0)
                return unguarded(
                    fmt::format("cannot bind {}: {}", place.socket_path, errno_text()));
            auto guard = listen_on(place, std::move(listener), std::move(lock));
            if (!guard)
                return unguarded(guard.error());
            return guarded(std::move(*guard));
        }
        if (errno != EWOULDBLOCK)
            return unguarded(fmt::format("cannot lock {}: {}", place.lock_path, errno_text()));
        Fd fd = new_socket();
        if (fd.get() < 0)
            return unguarded(fmt::format("cannot make a local socket: {}", errno_text()));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place.address), place.size) == 0)
            return shown(ask_to_show(fd.get(), until, deadline));
        // The holder is between its lock and its listen, or has just ended: look again,
        // and take the name if it is free by then.
        if (errno != ENOENT && errno != ECONNREFUSED)
            return std::unexpected(fmt::format("cannot reach the running copy: {}", errno_text()));
        if (Clock::now() >= until)
            return std::unexpected(
                fmt::format("the running copy did not answer within {} ms", deadline.count()));
        std::this_thread::sleep_for(kRetry);
    }
}

// The abstract name: whoever binds it first.
std::expected<InstanceClaim, std::string> claim_abstract(const Place& place,
                                                         std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    // Our own copy listens right after it binds; a name bound longer without anyone
    // listening is not a copy of ours.
    const auto refused_until = Clock::now() + std::min<std::chrono::milliseconds>(
                                                  deadline, std::chrono::milliseconds(1000));
    for (;;) {
        Fd listener = new_socket();
        if (listener.get() < 0)
            return unguarded(fmt::format("cannot make a local socket: {}", errno_text()));
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place.address), place.size) ==
            0) {
            auto guard = listen_on(place, std::move(listener), Fd());
            if (!guard)
                return unguarded(guard.error());
            return guarded(std::move(*guard));
        }
        if (errno != EADDRINUSE)
            return unguarded(fmt::format("cannot bind the local socket: {}", errno_text()));
        Fd fd = new_socket();
        if (fd.get() < 0)
            return unguarded(fmt::format("cannot make a local socket: {}", errno_text()));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place.address), place.size) ==
            0) {
            if (!peer_is_this_user(fd.get()))
                return unguarded("the local socket's name is held by a process of another user");
            return shown(ask_to_show(fd.get(), until, deadline));
        }
        // Bound but not listening yet (another start of ours, or anybody's), or just gone.
        if (errno != ECONNREFUSED && errno != ENOENT)
            return std::unexpected(fmt::format("cannot reach the running copy: {}", errno_text()));
        if (Clock::now() >= std::min(until, refused_until))
            return unguarded("the local socket's name is held, but nobody answers on it");
        std::this_thread::sleep_for(kRetry);
    }
}

} // namespace

void SingleInstance::State::listen() {
    watch = g_unix_fd_add(listener.get(), G_IO_IN, on_listener, this);
}

void SingleInstance::State::pause_listening() {
    if (!pause)
        pause = g_timeout_add(kAcceptPauseMs, on_pause_end, this);
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
    state_->connections.clear();
    if (state_->watch)
        g_source_remove(state_->watch);
    if (state_->pause)
        g_source_remove(state_->pause);
    // Still holding the lock: the socket is ours to remove.
    if (!state_->socket_path.empty())
        ::unlink(state_->socket_path.c_str());
}

void SingleInstance::serve(std::function<void()> show) {
    state_->show = std::move(show);
    if (!state_->watch && !state_->pause)
        state_->listen();
}

std::expected<InstanceClaim, std::string> claim_or_show(const std::string& app_id,
                                                        std::chrono::milliseconds deadline) {
    const Place place = place_of(app_id);
    return place.socket_path.empty() ? claim_abstract(place, deadline)
                                     : claim_in_folder(place, deadline);
}

} // namespace quilm::shell
