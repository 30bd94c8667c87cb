// The hand-off to the GTK main loop: work posted from any thread runs there, in order.
#include <condition_variable>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <glib.h>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/gtk/gtk_shell_linux.hpp"
#include "shell/main_thread.hpp"

namespace quilm::shell {

namespace {

std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// The source owns its work: GLib frees it after the run, or when the source is removed
// (or its loop ends) before it ran.
void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void defer_to_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    free_posted);
}

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}
bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

void post_to_main(std::function<void()> work) {
    // Not g_main_context_invoke: from another thread, while no loop holds the context
    // (before the loop starts, after it has ended), that runs the work on the calling
    // thread.
    if (on_main_thread())
        work();
    else
        defer_to_main(std::move(work));
}

std::expected<void, std::string> run_on_main_sync(const std::function<void()>& work,
                                                  std::chrono::milliseconds limit) {
    if (on_main_thread()) {
        work();
        return {};
    }
    // Shared with the posted work, which may outlive this call: once the wait has given
    // up, the work (and `work`, which belongs to the caller) is never touched.
    struct Handoff {
        enum class Step { Queued, Running, Done, Abandoned };
        std::mutex mutex;
        std::condition_variable changed;
        Step step = Step::Queued;
        std::exception_ptr thrown;
    };
    using Step = Handoff::Step;
    auto handoff = std::make_shared<Handoff>();
    post_to_main([handoff, &work] {
        {
            std::lock_guard lock(handoff->mutex);
            if (handoff->step == Step::Abandoned)
                return;
            handoff->step = Step::Running;
        }
        try {
            work();
        } catch (...) {
            handoff->thrown = std::current_exception();
        }
        std::lock_guard lock(handoff->mutex);
        handoff->step = Step::Done;
        handoff->changed.notify_all();
    });
    std::unique_lock lock(handoff->mutex);
    if (!handoff->changed.wait_for(lock, limit, [&] { return handoff->step != Step::Queued; })) {
        handoff->step = Step::Abandoned;
        return std::unexpected(fmt::format(
            "the main loop did not take the work within {} ms (it has ended, or cannot run)",
            limit.count()));
    }
    // Taken: the main thread is running it now, and it ends there.
    handoff->changed.wait(lock, [&] { return handoff->step == Step::Done; });
    if (handoff->thrown)
        std::rethrow_exception(handoff->thrown);
    return {};
}

} // namespace quilm::shell
