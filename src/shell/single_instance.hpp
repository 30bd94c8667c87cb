// One running copy per user: the first start claims a name, a later start finds it
// claimed, asks the running copy over a local socket to bring its main window forward,
// and ends. The name lives where no other user can claim it: a lock and a socket in the
// user's runtime folder ($XDG_RUNTIME_DIR, the user's own and closed to others). Without
// such a folder it is an abstract socket name, one per network namespace, which any local
// user could bind first: a name held by another user's process does not keep this start
// from running, it only runs without the guard.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace quilm::shell {

class SingleInstance {
public:
    struct State;
    explicit SingleInstance(std::unique_ptr<State> state);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Serves the requests of later starts on the main loop from now on; `show` runs on
    // the main thread for each of them.
    void serve(std::function<void()> show);

private:
    std::unique_ptr<State> state_;
};

struct InstanceClaim {
    // Set when this start holds the name; it lets go when destroyed (or the process ends
    // or execs).
    std::unique_ptr<SingleInstance> guard;
    // Another copy of this user runs and has brought its main window forward.
    bool shown = false;
    // Neither: why this start cannot make sure it is the only copy (it runs all the same).
    std::string unguarded;
};

// Claims the name, or asks the copy that holds it to show its main window and waits for
// its answer until `deadline`. When that copy ends between the two, the name is claimed
// again. The error: another copy runs but did not show its window ("the running copy did
// not answer within {} ms", ...).
std::expected<InstanceClaim, std::string> claim_or_show(const std::string& app_id,
                                                        std::chrono::milliseconds deadline);

} // namespace quilm::shell
