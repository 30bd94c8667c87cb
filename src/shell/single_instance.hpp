// One running copy per user: the first start claims a name, a later start finds it
// claimed, asks the running copy over a local socket to bring its main window forward,
// and ends. The name lives where no other user can claim it: a lock and a socket in the
// user's runtime folder ($XDG_RUNTIME_DIR, the user's own and closed to others). Without
// such a folder it is an abstract socket name, one per network namespace, which any local
// user could bind first; the peer's user is checked on both sides. When the runtime
// folder's lock or socket cannot be used (a link, another owner's file, no permission, a
// folder in the socket's place), or another user holds the abstract name, the claim is a
// lock and a socket in the data folder instead, which is the user's alone; what was in
// the way is left as it is.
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
// again. `data_dir`: the user's data folder (closed to others), where the claim falls back
// to. The error: another copy runs but did not show its window ("the running copy did
// not answer within {} ms", ...).
std::expected<InstanceClaim, std::string> claim_or_show(const std::string& app_id,
                                                        const std::string& data_dir,
                                                        std::chrono::milliseconds deadline);

} // namespace quilm::shell
