// Runs the GTK shell in the test process under a private X session, with the test page
// (tests/shell_desktop/page) in both windows. The page asks for its scenario with the
// command "scenario" and reports with "report" {label, name, value}; "wait_for"
// {name, label} answers once that report has arrived. A driver function runs on its own
// thread while the event loop runs and ends the run when it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

#include "core/json_read.hpp"
#include "shell/platform_shell.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/x_session.hpp"

namespace quilm::test {

using namespace std::chrono_literals;

struct Report {
    std::string label;
    std::string name;
    core::Json value;
};

class ShellRun {
public:
    ShellRun(std::string scenario, core::Json data = core::Json::object());
    ~ShellRun();

    // Runs the shell on this thread until `driver` (on its own thread) returns or `limit`
    // passes; the shell's exit code.
    int run(const std::function<void(ShellRun&)>& driver, std::chrono::seconds limit = 120s);

    // The `nth` (1-based) report of that name, from `label` when not empty; waits up to
    // `limit` (the first page load of a web process can take half a minute on a machine
    // busy with builds).
    std::optional<Report> wait(const std::string& name, const std::string& label = "", int nth = 1,
                               std::chrono::milliseconds limit = 60s);
    std::vector<Report> reports() const;

    // Runs on the GTK main thread and waits for it.
    void on_main(const std::function<void()>& work);
    shell::Shell& app() { return *app_; }
    // The scenario's data, for set-up work that learns it late (on the main thread).
    void set_data(core::Json data) { data_ = std::move(data); }
    // Set-up work on the main thread before the pages run their scenario.
    std::function<void(shell::Shell&)> setup;
    // Commands of the command handler beyond the harness's own.
    shell::ServiceList extra_services;
    const core::AppPaths& paths() const { return paths_; }

private:
    bool handle(core::CommandCall&& call);
    const Report* find(const std::string& name, const std::string& label, int nth) const;

    std::string scenario_;
    core::Json data_;
    core::AppPaths paths_;
    shell::Shell* app_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    struct Waiter {
        std::string name;
        std::string label;
        core::Responder responder;
    };
    std::vector<Waiter> waiters_;
    bool aborted_ = false;
    int scenario_asks_ = 0;
};

// The web view of a window, found through the toplevel windows.
WebKitWebView* web_view_of(const std::string& label);

} // namespace quilm::test
