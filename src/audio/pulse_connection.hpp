// One connection to the PulseAudio server named by the environment, on a threaded main
// loop of its own, whose every wait for the server has a deadline: a server that is alive
// but does not answer (stopped, for one) fails the wait instead of holding it. Shared by
// the microphone's capture and the sounds' playback.
#pragma once

#include <pulse/pulseaudio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture.hpp"

namespace quilm::audio {

// Holds the loop lock for a scope; the loop's own callbacks run with it held.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Ends a stream of this connection for good, with the loop lock held: none of its
// callbacks runs again, it leaves the server and its last reference goes.
inline void release_stream(pa_stream*& stream) {
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_started_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// One connection to the server: the main loop thread and the context on it.
class Connection {
public:
    explicit Connection(std::chrono::milliseconds answer_limit) : answer_limit_(answer_limit) {}

    ~Connection() {
        if (!loop_)
            return;
        pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    // Connects to the server named by the environment (no autospawn); nullptr when there
    // is none, the error text when it does not answer in time. A server whose listen
    // backlog is full is there but refuses every connect at once: it is waited for like
    // one that does not answer, until it has room or the limit has passed. The limit is
    // one deadline for all tries: a try after a full backlog waits only for what is left.
    static std::expected<std::shared_ptr<Connection>, std::string>
    open(std::chrono::milliseconds answer_limit) {
        return open(answer_limit, &Connection::open_once);
    }

    // `open` with the given try (tests watch what is tried): try_once(answer_limit,
    // deadline, backlog_full) connects with its waits ending at the deadline, and sets
    // `backlog_full` when a server that is there refused it for lack of room.
    template <class TryOnce>
    static std::expected<std::shared_ptr<Connection>, std::string>
    open(std::chrono::milliseconds answer_limit, TryOnce&& try_once) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + answer_limit;
        for (;;) {
            bool backlog_full = false;
            auto opened = try_once(answer_limit, deadline, backlog_full);
            if (!opened || *opened || !backlog_full)
                return opened;
            const auto now = Clock::now();
            if (now >= deadline)
                return std::unexpected(no_answer_text(answer_limit, "connecting"));
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - now));
        }
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Waits, with the loop lock held, until `done` holds (the loop's callbacks signal
    // each change); false when the server has not answered within the limit.
    template <class Done> bool wait_for_answer(Done done) const {
        return wait_for_answer_until(std::chrono::steady_clock::now() + answer_limit_, done);
    }

    // The same wait, ending at the deadline instead of one limit from now.
    template <class Done>
    bool wait_for_answer_until(std::chrono::steady_clock::time_point until, Done done) const {
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   until - std::chrono::steady_clock::now());
        const pa_usec_t deadline =
            pa_rtclock_now() +
            static_cast<pa_usec_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(left).count());
        pa_time_event* timer = pa_context_rttime_new(
            context_, deadline,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            loop_);
        if (!timer)
            return done();
        bool answered = false;
        while (!(answered = done()) && pa_rtclock_now() < deadline)
            pa_threaded_mainloop_wait(loop_);
        pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return answered;
    }

    // Waits, with the loop lock held, until the operation is done or the context fails;
    // false when the server has not answered in time, and the operation is then
    // cancelled, so its callback never runs.
    bool wait(pa_operation* op) const {
        if (!op)
            return true;
        const bool answered = wait_for_answer([&] {
            return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        });
        if (!answered)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        return answered;
    }

    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

    // "A backend-specific error has occurred: the sound server did not answer within
    // 5000 ms (connecting)".
    std::string no_answer_text(std::string_view waiting_for) const {
        return no_answer_text(answer_limit_, waiting_for);
    }

private:
    // One try of `open`; `backlog_full` tells a refusal by a server that is there from
    // the lack of one.
    static std::expected<std::shared_ptr<Connection>, std::string>
    open_once(std::chrono::milliseconds answer_limit,
              std::chrono::steady_clock::time_point deadline, bool& backlog_full) {
        auto connection = std::make_shared<Connection>(answer_limit);
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_)
            return nullptr;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop_);
        connection->context_ = pa_context_new(api, "Quilm");
        if (!connection->context_)
            return nullptr;
        pa_context_set_state_callback(connection->context_, &Connection::on_state,
                                      connection->loop_);
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            backlog_full = refused_for_a_full_backlog(connection->context_);
            return nullptr;
        }
        if (pa_threaded_mainloop_start(connection->loop_) < 0)
            return nullptr;
        LoopLock lock(connection->loop_);
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        const bool answered = connection->wait_for_answer_until(deadline, [&] {
            state = pa_context_get_state(connection->context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!answered)
            return std::unexpected(connection->no_answer_text("connecting"));
        if (state != PA_CONTEXT_READY) {
            backlog_full = refused_for_a_full_backlog(connection->context_);
            return nullptr;
        }
        return connection;
    }

    static std::string no_answer_text(std::chrono::milliseconds answer_limit,
                                      std::string_view waiting_for) {
        return backend_error_text(fmt::format("the sound server did not answer within {} ms ({})",
                                              answer_limit.count(), waiting_for));
    }

    // Whether a local socket the context may have tried is listened on but refuses a
    // connect for lack of room (EAGAIN), which libpulse reports as a refused connection:
    // the server the context tried last, and, when the environment names none, the
    // user's own one, which libpulse tries first.
    static bool refused_for_a_full_backlog(pa_context* context) {
        std::vector<std::string> servers;
        if (const char* tried = pa_context_get_server(context))
            servers.emplace_back(tried);
        if (const char* named = std::getenv("PULSE_SERVER"); named && *named) {
            std::istringstream list(named);
            for (std::string server; list >> server;)
                servers.push_back(server);
        } else if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime) {
            servers.push_back(std::string(runtime) + "/native");
        } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
            servers.push_back(std::string(xdg) + "/pulse/native");
        }
        return std::any_of(servers.begin(), servers.end(), [](std::string server) {
            // "{machine id}unix:/path", "unix:/path" or "/path"; other kinds wait in connect.
            if (server.starts_with('{'))
                server.erase(0, server.find('}') + 1);
            if (server.starts_with("unix:"))
                server.erase(0, 5);
            return server.starts_with('/') && local_backlog_full(server);
        });
    }

    static bool local_backlog_full(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return false;
        path.copy(address.sun_path, path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool full =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno == EAGAIN;
        ::close(fd);
        return full;
    }

    static void on_state(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    std::chrono::milliseconds answer_limit_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

} // namespace quilm::audio
