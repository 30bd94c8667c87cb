// The claim is a lock (flock) on "{app_id}.lock" in the user's data folder, held for the
// life of the process, and the socket "{app_id}.socket" beside it that the holder binds
// after taking the lock and listens on once it serves: a socket file left by a copy that
// died is replaced, a copy that has just ended frees the lock for the next start, and a
// copy that holds the lock but refuses connections is still starting. Every start of this
// user's data folder meets there, whatever its environment, and the folder is closed to
// other users (0700), so none of them can take the claim or reach the socket; the peer's
// user is checked all the same.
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

// Where the name lives: a lock and a socket in a folder (held open, the names relative to
// it).
struct Place {
    sockaddr_un address{};
    socklen_t size = 0;
    Fd dir;
    std::string socket_path; // for messages
    std::string socket_name;
    std::string lock_path;
    std::string lock_name;
};

// The folder at `path` as a place for the claim when it is the user's own and closed to
// everyone else; why not otherwise (a link where links are refused, another owner, open to
// others). The socket's address is its path, or the path through the open folder when the
// path is too long for an address.
std::expected<Place, std::string> folder_place(const std::string& path, const std::string& app_id,
                                               bool follow_link) {
    Fd dir(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (dir.get() < 0)
        return std::unexpected(fmt::format("cannot open {}: {}", path, errno_text()));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return std::unexpected(fmt::format("cannot look at {}: {}", path, errno_text()));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} is not closed to other users", path));
    Place place;
    place.address.sun_family = AF_UNIX;
    place.socket_name = fmt::format("{}.socket", app_id);
    place.lock_name = fmt::format("{}.lock", app_id);
    place.socket_path = fmt::format("{}/{}", path, place.socket_name);
    place.lock_path = fmt::format("{}/{}", path, place.lock_name);
    std::string address = place.socket_path;
    if (address.size() >= sizeof place.address.sun_path)
        address = fmt::format("/proc/self/fd/{}/{}", dir.get(), place.socket_name);
    if (address.size() >= sizeof place.address.sun_path)
        return std::unexpected(fmt::format("{} is too long for a local socket", place.socket_path));
    std::memcpy(place.address.sun_path, address.c_str(), address.size() + 1);
    place.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    place.dir = std::move(dir);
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
    // The folder of the socket and the socket's name there.
    Fd dir;
    std::string socket_name;
    guint watch = 0;
    guint pause = 0;
    bool refused_other_user = false;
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
        // Said once: what another user does costs the log one line, however often.
        if (!state->refused_other_user)
            core::log_warn(kTarget, "refused a request from a process of another user");
        state->refused_other_user = true;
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

// The guard of a start that took the name, its socket bound: it listens once it serves.
std::unique_ptr<SingleInstance> guard_of(Place& place, Fd listener, Fd lock) {
    auto state = std::make_unique<SingleInstance::State>();
    state->lock = std::move(lock);
    state->listener = std::move(listener);
    state->dir = std::move(place.dir);
    state->socket_name = place.socket_name;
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

// The data folder: whoever holds the lock is the running copy. Unguarded: the folder cannot hold
// the claim (a lock that is a link or cannot be opened, a socket's place that something else
// fills); everything there is left as it is.
std::expected<InstanceClaim, std::string> claim_in_folder(Place& place,
                                                          std::chrono::milliseconds deadline,
                                                          std::chrono::milliseconds starting) {
    const auto until = Clock::now() + starting;
    for (;;) {
        Fd lock(::openat(place.dir.get(), place.lock_name.c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            return unguarded(fmt::format("cannot open {}: {}", place.lock_path, errno_text()));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // Ours: a socket file there is a dead copy's (a folder there stays).
            ::unlinkat(place.dir.get(), place.socket_name.c_str(), 0);
            Fd listener = new_socket();
            if (listener.get() < 0)
                return unguarded(fmt::format("cannot make a local socket: {}", errno_text()));
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place.address),
                       place.size) != 0)
                return unguarded(
                    fmt::format("cannot bind {}: {}", place.socket_path, errno_text()));
            return guarded(guard_of(place, std::move(listener), std::move(lock)));
        }
        if (errno != EWOULDBLOCK)
            return unguarded(fmt::format("cannot lock {}: {}", place.lock_path, errno_text()));
        Fd fd = new_socket();
        if (fd.get() < 0)
            return unguarded(fmt::format("cannot make a local socket: {}", errno_text()));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place.address), place.size) == 0)
            return shown(ask_to_show(fd.get(), Clock::now() + deadline, deadline));
        // The holder is still starting (it serves once its windows are up) or has just
        // ended: look again while it holds the name, and take the name once it is free.
        if (errno != ENOENT && errno != ECONNREFUSED)
            return std::unexpected(fmt::format("cannot reach the running copy: {}", errno_text()));
        if (Clock::now() >= until)
            return std::unexpected(
                fmt::format("the running copy did not answer within {} ms", starting.count()));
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
    if (state_->dir.get() >= 0)
        ::unlinkat(state_->dir.get(), state_->socket_name.c_str(), 0);
}

void SingleInstance::serve(std::function<void()> show) {
    state_->show = std::move(show);
    // Later starts wait while the socket refuses them, and ask once it listens.
    if (::listen(state_->listener.get(), 8) != 0) {
        core::log_warn(kTarget,
                       "cannot make sure only one copy runs: cannot listen on the local socket: {}",
                       errno_text());
        return;
    }
    if (!state_->watch && !state_->pause)
        state_->listen();
}

std::expected<InstanceClaim, std::string> claim_or_show(const std::string& app_id,
                                                        const std::string& data_dir,
                                                        std::chrono::milliseconds deadline,
                                                        std::chrono::milliseconds starting) {
    auto place = folder_place(data_dir, app_id, true);
    if (!place)
        return unguarded(place.error());
    return claim_in_folder(*place, deadline, starting);
}

} // namespace quilm::shell
