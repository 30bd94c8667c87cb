// Runs a few system calls as another user of the machine, in a child process of its own
// (that user's uid and gid, no other group): what that user could do to the user's folders.
// Needs root. Keep the body to plain system calls: the child of a threaded test process must
// not take a lock another thread held at the fork.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quilm::test {

// True when the child became `uid` and `body` returned true, within 10 s.
template <class F> bool as_other_user(uid_t uid, F&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    if (pid < 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` in a child process and answers what it reported (empty: all held), within
// 30 s; a child that reported nothing but did not exit with 0 is named by its status.
inline std::string report_from_child(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const std::string text = body();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return "cannot fork";
    }
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{report[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            text = "the child did not end within 30 s";
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    // The child has closed its report, so it is ending (or was killed above).
    ::waitpid(pid, &status, 0);
    if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        text = "the child ended with status " + std::to_string(status);
    return text;
}

// `report_from_child` as `uid` (its own gid, no other group): root owns what it makes and
// passes over permission bits, that user does not.
inline std::string report_as_user(uid_t uid, const std::function<std::string()>& body) {
    return report_from_child([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            return "cannot become uid " + std::to_string(uid);
        return body();
    });
}

} // namespace quilm::test
