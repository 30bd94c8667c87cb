// Runs a few system calls as another user of the machine, in a child process of its own
// (that user's uid and gid, no other group): what that user could do to the user's folders.
// Needs root. Keep the body to plain system calls: the child of a threaded test process must
// not take a lock another thread held at the fork.
#pragma once

#include <chrono>
#include <csignal>
#include <grp.h>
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

} // namespace quilm::test
