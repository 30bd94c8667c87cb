/*
 * Runs the platform shell on the calling thread with the test page, the stock services and a
 * test-only service, while a driver function runs on a worker thread started from the shell's
 * setup. Page commands reach handle, which stores each report under mutex_ and releases both
 * page-side wait_for answers and thread-side wait calls blocked on changed_. A GLib timer sets
 * aborted_ once the run's limit passes, which wakes every blocked wait. run returns 2 in that
 * case, and the shell's own exit code otherwise.
 */
#include "shell_harness.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "manifest/app_description.hpp"
#include "shell/desktop_services.hpp"
#include "shell/log_service.hpp"
#include "shell/main_thread.hpp"

namespace quilm::manifest {
// Declared here rather than in a header; run passes these assets to build_app_context.
const EmbeddedAssets& shell_test_page();
}

namespace quilm::test {

namespace {

// The test's own platform service, granted to both windows: "stream" {handler, count}
// sends {n} messages from a worker thread, then answers; "emit" {event, payload} emits
// from a worker thread through the shell.
class TestService : public shell::PlatformService {
public:
    // Joins every worker that stream or emit started, so the service's lifetime bounds all of
    // them.
    ~TestService() override {
        for (auto& t : threads_)
            t.join();
    }
    std::string_view name() const override { return "test"; }
    void invoke(shell::ServiceCall& call) override {
        if (call.command == "stream") {
            auto channel = call.channel("handler");
            // A missing count means zero, so the worker resolves at once without sending anything.
            int count = call.args.value("count", 0);
            // The responder moves into the worker, so the answer comes only after every message
            // has been sent.
            threads_.emplace_back(
                [channel = *channel, count, r = std::move(call.responder)] mutable {
                    for (int i = 0; i < count; ++i)
                        channel.send(core::OrderedJson{{"n", i}});
                    r.resolve(nullptr);
                });
        } else if (call.command == "emit") {
            core::OrderedJson payload = call.args.value("payload", core::Json());
            std::string event = call.args.value("event", "");
            threads_.emplace_back(
                [app = call.app, event, payload, r = std::move(call.responder)] mutable {
                    app->emit_to_front_end(event, payload);
                    r.resolve(nullptr);
                });
        } else {
            // Any other command of this service is rejected.
            call.responder.reject(shell::unsupported_text(call.full_name));
        }
    }

private:
    std::vector<std::thread> threads_;
};

} // namespace

// Scans every toplevel window and returns nullptr when no window carries the label; if several
// share a label, the last one wins. g_list_free frees only the list, not the windows.
WebKitWebView* web_view_of(const std::string& label) {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(w->data), "quilm-label"));
        if (text && label == text)
            found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)));
    }
    g_list_free(windows);
    return found;
}

ShellRun::ShellRun(std::string scenario, core::Json data)
    : scenario_(std::move(scenario)), data_(std::move(data)) {
    // Named by the process id rather than made afresh: a process that restarts through exec
    // keeps its id and so clears the folder its first start left behind.
    auto root = std::filesystem::temp_directory_path() /
                ("quilm-shell-desktop-" + std::to_string(::getpid()));
    // Clears anything left at this path before the app paths are laid out under it.
    std::filesystem::remove_all(root);
    paths_ = core::app_paths_under(root, root / "resources");
}

ShellRun::~ShellRun() {
    std::error_code ignored;
    // Removes the parent of app_data_dir and ignores errors, so the destructor does not throw.
    std::filesystem::remove_all(paths_.app_data_dir.parent_path(), ignored);
}

bool ShellRun::handle(core::CommandCall&& call) {
    // std::get throws if the body does not hold a Json.
    const auto& args = std::get<core::Json>(call.body);
    if (call.name == "scenario") {
        {
            std::lock_guard lock(mutex_);
            // Counted only for the failure message in wait.
            ++scenario_asks_;
        }
        call.responder.resolve(core::OrderedJson{{"name", scenario_}, {"data", data_}});
        return true;
    }
    if (call.name == "report") {
        // Matching waiters are collected under the lock but resolved after it is released, so
        // their responders never run while mutex_ is held.
        std::vector<Waiter> ready;
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({args.value("label", ""), args.value("name", ""),
                                args.value("value", core::Json())});
            const Report& r = reports_.back();
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                // A waiter with an empty label matches that report from any window, and every
                // matching waiter is released.
                if (it->name == r.name && (it->label.empty() || it->label == r.label)) {
                    ready.push_back(std::move(*it));
                    it = waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Wakes thread-side wait calls so they can check for their report.
        changed_.notify_all();
        for (auto& w : ready)
            w.responder.resolve(nullptr);
        call.responder.resolve(nullptr);
        return true;
    }
    if (call.name == "wait_for") {
        std::string name = args.value("name", ""), label = args.value("label", "");
        std::lock_guard lock(mutex_);
        // Answers at once if a matching report has already arrived; otherwise the responder is
        // parked until handle sees a matching report.
        if (find(name, label, 1))
            call.responder.resolve(nullptr);
        else
            waiters_.push_back({name, label, std::move(call.responder)});
        return true;
    }
    return false;
}

// nth counts down over the matches. With nth 2, the first match takes it to 1 and the second match
// returns. With nth 0 or below it never reaches zero, so the result is nullptr.
const Report* ShellRun::find(const std::string& name, const std::string& label, int nth) const {
    for (const auto& r : reports_)
        if (r.name == name && (label.empty() || r.label == label) && --nth == 0)
            return &r;
    return nullptr;
}

std::optional<Report> ShellRun::wait(const std::string& name, const std::string& label, int nth,
                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const Report* r = nullptr;
    // The predicate is re-checked on each notify and stores the match in r; the wait ends on a
    // match, on abort, or when limit runs out.
    changed_.wait_for(lock, limit,
                      [&] { return (r = find(name, label, nth)) != nullptr || aborted_; });
    if (r)
        return *r;
    // Say what was waited for and what the windows were doing, so a failure shows whether
    // a page never loaded, never asked for its scenario or stopped on the way.
    std::cerr << "waited " << limit.count() << " ms for report #" << nth << " \"" << name
              << "\" from " << (label.empty() ? "any window" : label)
              << (aborted_ ? " (the run's own limit had passed)" : "") << "; arrived:";
    for (const auto& seen : reports_)
        std::cerr << " " << seen.label << "/" << seen.name;
    std::cerr << "; scenario asked " << scenario_asks_ << " time(s)\n";
    // The lock is released before on_main, because the main thread may need mutex_ in handle while
    // this thread waits for it.
    lock.unlock();
    on_main([] {
        for (const char* window : {"main", "record-button"}) {
            WebKitWebView* view = web_view_of(window);
            if (!view) {
                std::cerr << "  " << window << ": no web view\n";
                continue;
            }
            const char* uri = webkit_web_view_get_uri(view);
            std::cerr << "  " << window << ": " << (uri ? uri : "(no page)") << ", "
                      << (webkit_web_view_is_loading(view) ? "loading" : "not loading") << " at "
                      << static_cast<int>(webkit_web_view_get_estimated_load_progress(view) * 100)
                      << " %, "
                      << (gtk_widget_get_mapped(GTK_WIDGET(view)) ? "mapped" : "not mapped")
                      << "\n";
        }
    });
    return std::nullopt;
}

std::vector<Report> ShellRun::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void ShellRun::on_main(const std::function<void()>& work) {
    shell::run_on_main_sync(work);
}

int ShellRun::run(const std::function<void(ShellRun&)>& driver, std::chrono::seconds limit) {
    shell::ShellConfig config;
    config.paths = paths_;
    config.description = manifest::build_app_context(manifest::shell_test_page());
    // The test's own service is granted to both windows like any other.
    auto& allowed = config.description.access.allowed_commands;
    // at throws if the description grants no log command; both test commands copy its grant.
    auto grant = allowed.at("plugin:log|log");
    allowed["plugin:test|stream"] = grant;
    allowed["plugin:test|emit"] = grant;
    config.services.push_back(shell::make_log_service());
    config.services.push_back(shell::make_shell_open_service());
    config.services.push_back(shell::make_clipboard_service());
    config.services.push_back(shell::make_process_service());
    config.services.push_back(shell::make_global_shortcut_service());
    config.services.push_back(std::make_unique<TestService>());
    // The extra services are moved into the config and belong to the shell from here on.
    for (auto& s : extra_services)
        config.services.push_back(std::move(s));
    // handle returns false for names it does not know, leaving those commands to the shell.
    config.handler = [this](core::CommandCall&& call) { return handle(std::move(call)); };

    // Only the driver ends the run, so the shell outlives it; past the limit every wait
    // gives up at once and the driver comes to its end.
    std::thread driving;
    guint timer = 0;
    // Runs during run_platform_shell, so the locals it captures by reference are still alive.
    config.setup = [&](shell::Shell& app) -> shell::Status {
        app_ = &app;
        if (setup)
            setup(app);
        timer = g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<ShellRun*>(data);
                {
                    std::lock_guard lock(self->mutex_);
                    self->aborted_ = true;
                }
                self->changed_.notify_all();
                // The timer keeps firing every limit period until it is removed after the shell
                // returns.
                return G_SOURCE_CONTINUE;
            },
            this);
        // driver is captured by reference; this is valid because run joins the thread before
        // returning.
        driving = std::thread([this, &driver] {
            driver(*this);
            // Ending the app once the driver returns is what makes run_platform_shell return.
            app_->exit_app(0);
        });
        return {};
    };
    int code = shell::run_platform_shell(std::move(config));
    // The thread is not joinable if setup never ran.
    if (driving.joinable())
        driving.join();
    if (timer)
        g_source_remove(timer);
    std::lock_guard lock(mutex_);
    // An aborted run returns 2 even when the shell itself exited with 0.
    return aborted_ ? 2 : code;
}

} // namespace quilm::test
