// The socket is an abstract Unix socket: no file to leave behind when a copy dies, and,
// like the origin port, one name per network namespace. Its name carries the user id; the
// peer's credentials are checked as well, since any local user can bind an abstract name.
#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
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
constexpr std::string_view kTarget = "quilm_shell::instance";
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";

// The abstract address: a leading NUL, then the name (not NUL-terminated).
socklen_t socket_address(const std::string& app_id, sockaddr_un& address) {
    std::string name = fmt::format("{}.instance.{}", app_id, ::getuid());
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    name.resize(std::min(name.size(), sizeof address.sun_path - 1));
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool peer_is_this_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::getuid();
}

std::string errno_text() {
    return std::strerror(errno);
}

} // namespace

// A later start's connection, until its request has arrived.
struct Connection {
    SingleInstance::State* owner = nullptr;
    Fd fd;
    guint watch = 0;
    std::string received;
};

struct SingleInstance::State {
    Fd listener;
    guint watch = 0;
    std::function<void()> show;
    std::vector<std::unique_ptr<Connection>> connections;

    void drop(Connection* connection) {
        std::erase_if(connections, [&](const auto& c) { return c.get() == connection; });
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

gboolean on_listener(gint fd, GIOCondition, gpointer data) {
    auto* state = static_cast<SingleInstance::State*>(data);
    Fd accepted(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (accepted.get() < 0)
        return G_SOURCE_CONTINUE;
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
    state->connections.push_back(std::move(connection));
    return G_SOURCE_CONTINUE;
}

} // namespace

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
    for (auto& connection : state_->connections)
        if (connection->watch)
            g_source_remove(connection->watch);
    if (state_->watch)
        g_source_remove(state_->watch);
}

void SingleInstance::serve(std::function<void()> show) {
    state_->show = std::move(show);
    if (!state_->watch)
        state_->watch = g_unix_fd_add(state_->listener.get(), G_IO_IN, on_listener, state_.get());
}

std::expected<std::unique_ptr<SingleInstance>, std::string>
claim_single_instance(const std::string& app_id) {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0)
        return std::unexpected(fmt::format("cannot make a local socket: {}", errno_text()));
    sockaddr_un address;
    socklen_t size = socket_address(app_id, address);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
        if (errno == EADDRINUSE)
            return nullptr;
        return std::unexpected(fmt::format("cannot bind the local socket: {}", errno_text()));
    }
    if (::listen(listener.get(), 8) != 0)
        return std::unexpected(fmt::format("cannot listen on the local socket: {}", errno_text()));
    auto state = std::make_unique<SingleInstance::State>();
    state->listener = std::move(listener);
    return std::make_unique<SingleInstance>(std::move(state));
}

Status ask_running_copy_to_show(const std::string& app_id, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, ms.count()));
    };
    sockaddr_un address;
    socklen_t size = socket_address(app_id, address);
    // The running copy may be between binding its name and listening on it.
    Fd fd;
    for (;;) {
        fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            return std::unexpected(fmt::format("cannot make a local socket: {}", errno_text()));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), size) == 0)
            break;
        if (errno != ECONNREFUSED || left_ms() == 0)
            return std::unexpected(fmt::format("cannot reach the running copy: {}", errno_text()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!peer_is_this_user(fd.get()))
        return std::unexpected(std::string("the running copy's socket belongs to another user"));
    if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size()))
        return std::unexpected(fmt::format("cannot ask the running copy: {}", errno_text()));
    std::string answer;
    while (answer.size() < kAnswer.size()) {
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, left_ms());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::unexpected(
                fmt::format("the running copy did not answer within {} ms", deadline.count()));
        char buffer[16];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer != kAnswer)
        return std::unexpected(std::string("the running copy refused to show its window"));
    return {};
}

} // namespace quilm::shell
