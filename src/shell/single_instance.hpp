// One running copy per user: the first start binds a local socket named after the
// application and the user; a later start finds the name taken, asks the running copy
// over that socket to bring its main window forward, and ends. Both sides check that the
// other end belongs to the same user.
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

// The claim of this start: the guard when no other copy runs, nullptr when one does.
// The guard lets go of the name when it is destroyed (or the process ends or execs).
std::expected<std::unique_ptr<SingleInstance>, std::string>
claim_single_instance(const std::string& app_id);

// Asks the running copy to show its main window and waits for its answer.
Status ask_running_copy_to_show(const std::string& app_id, std::chrono::milliseconds deadline);

} // namespace quilm::shell
