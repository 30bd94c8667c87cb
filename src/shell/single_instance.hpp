// One running copy per data folder: the first start claims a name, a later start finds it
// claimed, asks the running copy over a local socket to bring its main window forward,
// and ends. The name is a lock and a socket in the user's data folder, the one place
// every start of that folder reaches whatever its environment, and which no other user
// can take or reach (it is the user's alone, 0700). A folder that cannot hold them (a
// lock that is a link, a folder in the socket's place) leaves the start unguarded, and
// what was in the way is left as it is.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/data_folder.hpp"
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
    // the main thread for each of them; until then later starts wait for this copy. From
    // now on the data folder is followed too: when
    // it is another folder (moved aside, replaced or removed), the name is claimed again
    // in the one now at its path.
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

// How long a later start waits for a copy that holds the name but does not serve yet (it is
// still starting, perhaps on a heavily loaded machine).
inline constexpr std::chrono::milliseconds kStartingCopyDeadline{120000};

// Claims the name, or asks the copy that holds it to show its main window and waits for
// its answer until `deadline`. A copy that holds the name but does not serve yet is waited
// for until it serves, up to `starting`; when it ends meanwhile, the name is claimed
// again. `folder`: the user's data folder, the user's own and closed to others, reached
// through its descriptor; the holder follows it (see `serve`). The error: another copy runs
// but did not show its window ("the running copy did not answer within {} ms", ...).
std::expected<InstanceClaim, std::string>
claim_or_show(const std::string& app_id, std::shared_ptr<core::DataFolder> folder,
              std::chrono::milliseconds deadline,
              std::chrono::milliseconds starting = kStartingCopyDeadline);

} // namespace quilm::shell
