// A child process for tests, with pipes to its standard input and output; every wait on
// it has a deadline. Its destructor closes its input, gives it `grace` to leave on its own,
// then stops it (TERM, then KILL after 3 s; its whole process group when it leads one).
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace quilm::test {

class Child {
public:
    // With `own_group` the child leads a process group of its own, which the last resort
    // (KILL) ends as a whole, so nothing it started outlives it.
    explicit Child(const std::vector<std::string>& argv,
                   std::chrono::milliseconds grace = std::chrono::seconds(2),
                   bool own_group = false)
        : grace_(grace), own_group_(own_group) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (own_group) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        close_input();
        if (output_ >= 0)
            ::close(output_);
        if (pid_ <= 0)
            return;
        if (wait_for_exit(grace_))
            return;
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(3))) {
            ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& bytes) {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(input_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("write to child failed");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // One line of output without its newline; nothing at the end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Everything it writes until it closes its output (or `timeout` passes).
    std::string read_to_end(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline))
            ;
        return std::exchange(buffer_, {});
    }

    // Its exit status once it has ended (128 + the signal when a signal ended it);
    // nothing when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (!wait_for_exit(timeout))
            return std::nullopt;
        return status_;
    }

private:
    // Appends what the child wrote next; false at its end or at `deadline`.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0))
                return false;
            pollfd fd{output_, POLLIN, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[4096];
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    bool wait_for_exit(std::chrono::milliseconds timeout) {
        if (pid_ <= 0)
            return true;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::chrono::milliseconds grace_;
    bool own_group_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string buffer_;
};

} // namespace quilm::test
