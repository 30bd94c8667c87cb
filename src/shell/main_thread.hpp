// Running work on the GTK main loop: directly when already on it, otherwise queued
// there and awaited (never wait on the main thread from the main thread).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace quilm::shell {

// How long `run_on_main_sync` waits for the main loop to take the work. The loop never
// blocks, so only one that has ended (a quit, an update's restart) or that cannot run at
// all for this long leaves the work waiting.
inline constexpr std::chrono::milliseconds kMainLoopTakeLimit{10000};

// Marks the calling thread as the main thread; called once by the shell.
void mark_main_thread();
bool on_main_thread();
// Runs `work` on the main loop and returns once it has run; what it throws is thrown
// here. Off the main thread, an error when the loop did not take it within `limit`, and
// then `work` never runs. Once taken, the work runs to its end (a dialog as long as the
// user keeps it open).
std::expected<void, std::string>
run_on_main_sync(const std::function<void()>& work,
                 std::chrono::milliseconds limit = kMainLoopTakeLimit);
void post_to_main(std::function<void()> work);

} // namespace quilm::shell
