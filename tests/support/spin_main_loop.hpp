// For tests that run GTK's main loop on their own thread: turns it until a condition holds.
#pragma once

#include <chrono>
#include <gtk/gtk.h>
#include <thread>

namespace quilm::test {

// Runs the main loop until `done` holds or `limit` has passed; whether it held.
template <class F> bool spin_until(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quilm::test
