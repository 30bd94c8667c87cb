// The hand-off to the GTK main loop: work posted from any thread runs there, in order.
#include <functional>
#include <future>
#include <glib.h>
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
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(work)), free_posted);
}

void run_on_main_sync(const std::function<void()>& work) {
    if (on_main_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    post_to_main([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace quilm::shell
