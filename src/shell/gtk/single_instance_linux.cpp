// The claim is a lock (flock) on "{app_id}.lock" in the user's data folder, held for the
// life of the process, and the socket "{app_id}.socket" beside it that the holder binds
// after taking the lock and listens on once it serves: a socket file left by a copy that
// died is replaced, a copy that has just ended frees the lock for the next start, and a
// copy that holds the lock but refuses connections is still starting. Every start of this user's
// data folder meets there, whatever its environment, and the folder is closed to other users
// (0700), so none of them can take the claim or reach the socket; the peer's user is
// checked all the same. Both are reached through the data folder's descriptor. When the
// data folder changes while the copy runs (moved aside, replaced or removed), the holder
// claims again in the folder now at its path, so a later start still finds it: a watch on
// the folder above it sees the change at once, and a look every few seconds sees what the
// watch cannot (a folder higher up moved or replaced).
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
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/data_folder.hpp"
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
// How often the holder looks whether its data folder is still the one at the path, beside
// the watch that tells at once.
constexpr guint kFollowSeconds = 2;
constexpr uint32_t kWayEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

// The data folder held now as a place for the claim when it is the user's own and closed
// to everyone else; why not otherwise. The socket's address is its path through the open
// folder, and the messages name it by the data folder's path.
std::expected<Place, std::string> folder_place(core::DataFolder& folder,
                                               const std::string& app_id) {
    const std::string path = folder.path().string();
    auto dir = folder.held();
    if (!dir)
        return std::unexpected(fmt::format("cannot open {}: {}", path, dir.error()));
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0)
        return std::unexpected(fmt::format("cannot look at {}: {}", path, errno_text()));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} is not closed to other users", path));
    Place place;
    place.address.sun_family = AF_UNIX;
    place.socket_name = fmt::format("{}.socket", app_id);
    place.lock_name = fmt::format("{}.lock", app_id);
    place.socket_path = fmt::format("{}/{}", path, place.socket_name);
    place.lock_path = fmt::format("{}/{}", path, place.lock_name);
    const std::string address = fmt::format("/proc/self/fd/{}/{}", dir->get(), place.socket_name);
    if (address.size() >= sizeof place.address.sun_path)
        return std::unexpected(fmt::format("{} is too long for a local socket", place.socket_path));
    std::memcpy(place.address.sun_path, address.c_str(), address.size() + 1);
    place.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    place.dir = std::move(*dir);
    return place;
}

// The claim's lock file, opened for writing (a new one created exclusively), never
// through a link.
Fd open_lock(const Place& place) {
    for (int tries = 0;; ++tries) {
        Fd lock(
            ::openat(place.dir.get(), place.lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (lock.get() >= 0 || errno != ENOENT)
            return lock;
        lock = Fd(::openat(place.dir.get(), place.lock_name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Another start made it in between: open the one it made.
        if (lock.get() >= 0 || errno != EEXIST || tries == 3)
            return lock;
    }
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
    // The data folder and the generation of it the claim was made in; the watch on the
    // folder above it, and the look every few seconds.
    std::shared_ptr<core::DataFolder> folder;
    std::string app_id;
    std::uint64_t generation = 0;
    Fd way;
    guint way_watch = 0;
    guint follow_timer = 0;
    std::string reclaim_failure; // why claiming in the new folder failed last, logged once

    void listen();
    void pause_listening();
    void follow();
    void watch_the_way();
    void claim_again();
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

Fd new_socket() {
    return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// The socket of a holder of the lock in `place`, bound, and listening when `listening`
// (a copy that still starts listens once it serves): a socket file there is a dead copy's
// (a folder there stays).
std::expected<Fd, std::string> bind_in(const Place& place, bool listening) {
    ::unlinkat(place.dir.get(), place.socket_name.c_str(), 0);
    Fd listener = new_socket();
    if (listener.get() < 0)
        return std::unexpected(fmt::format("cannot make a local socket: {}", errno_text()));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place.address), place.size) != 0)
        return std::unexpected(fmt::format("cannot bind {}: {}", place.socket_path, errno_text()));
    if (listening && ::listen(listener.get(), 8) != 0)
        return std::unexpected(fmt::format("cannot listen on the local socket: {}", errno_text()));
    return listener;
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
// fills); everything there is left as it is. `state`: the guard's state to be, filled in
// when the name is taken.
std::expected<InstanceClaim, std::string>
claim_in_folder(Place& place, std::chrono::milliseconds deadline,
                std::chrono::milliseconds starting, std::unique_ptr<SingleInstance::State> state) {
    const auto until = Clock::now() + starting;
    for (;;) {
        Fd lock = open_lock(place);
        if (lock.get() < 0)
            return unguarded(fmt::format("cannot open {}: {}", place.lock_path, errno_text()));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listener = bind_in(place, false);
            if (!listener)
                return unguarded(listener.error());
            state->lock = std::move(lock);
            state->listener = std::move(*listener);
            state->dir = std::move(place.dir);
            state->socket_name = place.socket_name;
            return guarded(std::make_unique<SingleInstance>(std::move(state)));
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

gboolean on_way_changed(gint fd, GIOCondition, gpointer data) {
    // What changed does not matter: the folder is looked at again.
    alignas(inotify_event) char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
    static_cast<SingleInstance::State*>(data)->follow();
    return G_SOURCE_CONTINUE;
}

gboolean on_follow_timer(gpointer data) {
    static_cast<SingleInstance::State*>(data)->follow();
    return G_SOURCE_CONTINUE;
}

} // namespace

void SingleInstance::State::listen() {
    watch = g_unix_fd_add(listener.get(), G_IO_IN, on_listener, this);
}

void SingleInstance::State::pause_listening() {
    if (!pause)
        pause = g_timeout_add(kAcceptPauseMs, on_pause_end, this);
}

// The folders above the data folder, watched for entries that come and go; made
// anew for the folder held after a change.
void SingleInstance::State::watch_the_way() {
    if (way_watch)
        g_source_remove(std::exchange(way_watch, 0u));
    way = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (way.get() < 0)
        return;
    for (const auto& place : folder->places_on_the_way())
        (void)::inotify_add_watch(way.get(), place.c_str(), kWayEvents);
    way_watch = g_unix_fd_add(way.get(), G_IO_IN, on_way_changed, this);
}

void SingleInstance::State::follow() {
    folder->follow();
    if (folder->generation() != generation)
        claim_again();
}

// The data folder is another one now: the claim moves there, so a later start, which
// meets in the folder at the path, finds this copy. Until it can be taken (another start
// holds it for a moment), the old claim stays and the next look tries again.
void SingleInstance::State::claim_again() {
    auto failed = [&](const std::string& why) {
        if (why != reclaim_failure)
            core::log_warn(kTarget, "cannot claim the single copy in {} again: {}",
                           folder->path().string(), why);
        reclaim_failure = why;
    };
    const std::uint64_t now = folder->generation();
    auto place = folder_place(*folder, app_id);
    if (!place)
        return failed(place.error());
    Fd new_lock = open_lock(*place);
    if (new_lock.get() < 0)
        return failed(fmt::format("cannot open {}: {}", place->lock_path, errno_text()));
    if (::flock(new_lock.get(), LOCK_EX | LOCK_NB) != 0)
        return failed(fmt::format("cannot lock {}: {}", place->lock_path, errno_text()));
    auto new_listener = bind_in(*place, true);
    if (!new_listener)
        return failed(new_listener.error());
    if (watch)
        g_source_remove(std::exchange(watch, 0u));
    ::unlinkat(dir.get(), socket_name.c_str(), 0);
    listener = std::move(*new_listener);
    lock = std::move(new_lock);
    dir = std::move(place->dir);
    generation = now;
    reclaim_failure.clear();
    if (!pause && connections.size() < kMaxConnections)
        listen();
    watch_the_way();
    core::log_info(kTarget, "the single copy is claimed again in {}", folder->path().string());
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
    state_->connections.clear();
    for (guint source : {state_->watch, state_->pause, state_->way_watch, state_->follow_timer})
        if (source)
            g_source_remove(source);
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
    if (!state_->follow_timer) {
        state_->watch_the_way();
        state_->follow_timer = g_timeout_add_seconds(kFollowSeconds, on_follow_timer, state_.get());
    }
}

std::expected<InstanceClaim, std::string> claim_or_show(const std::string& app_id,
                                                        std::shared_ptr<core::DataFolder> folder,
                                                        std::chrono::milliseconds deadline,
                                                        std::chrono::milliseconds starting) {
    if (auto opened = folder->open(); !opened)
        return unguarded(
            fmt::format("cannot open {}: {}", folder->path().string(), opened.error()));
    auto state = std::make_unique<SingleInstance::State>();
    state->generation = folder->generation();
    auto place = folder_place(*folder, app_id);
    if (!place)
        return unguarded(place.error());
    state->folder = std::move(folder);
    state->app_id = app_id;
    return claim_in_folder(*place, deadline, starting, std::move(state));
}

} // namespace quilm::shell
