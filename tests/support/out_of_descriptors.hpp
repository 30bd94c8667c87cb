// A second of a GLib main context in which no new file descriptor can be made,
// for tests of listeners that must not spin when accept() fails with EMFILE.
#pragma once

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quilm::test {

// Lowers the soft descriptor limit below the lowest free descriptor number, runs blocking
// iterations of `context` (the global default one when null) for one second, puts the
// limit back and answers how many iterations there were: a handful when the loop waits,
// thousands when a listener's failing accept wakes it at once. Answers -1 when the limit
// could not be changed.
inline int main_loop_iterations_out_of_descriptors(GMainContext* context = nullptr) {
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
        return -1;
    rlimit low = saved;
    const int lowest_free = ::dup(0);
    if (lowest_free < 0)
        return -1;
    ::close(lowest_free);
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        return -1;
    bool over = false;
    GSource* timer = g_timeout_source_new(1000);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &over, nullptr);
    g_source_attach(timer, context);
    int iterations = 0;
    while (!over && iterations < 100000) {
        g_main_context_iteration(context, TRUE);
        ++iterations;
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0)
        return -1;
    return iterations;
}

} // namespace quilm::test
