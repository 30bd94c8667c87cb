// Running work on the GTK main loop: directly when already on it, otherwise queued
// there and awaited (never wait on the main thread from the main thread).
#pragma once

#include <functional>

namespace quilm::shell {

// Marks the calling thread as the main thread; called once by the shell.
void mark_main_thread();
bool on_main_thread();
void run_on_main_sync(const std::function<void()>& work);
void post_to_main(std::function<void()> work);

} // namespace quilm::shell
