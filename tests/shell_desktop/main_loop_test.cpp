// The hand-off of work to the main loop, on a GLib main context without a display: a
// worker gets its work run there, or an error when the loop does not take it, and then the
// work never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <glib.h>
#include <stdexcept>
#include <thread>

#include "shell/main_thread.hpp"

using namespace quilm;
using namespace std::chrono_literals;

namespace {

// What the worker's call came back with: nothing, the error, or the text it threw.
using Outcome = std::expected<void, std::string>;

// `call` on a thread of its own, while this (the main) thread turns the main context
// when `loop_runs`; what it came back with, or nullopt when it did not within 20 s.
std::optional<Outcome> from_worker(const std::function<Outcome()>& call, bool loop_runs) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    // Left to itself should it never come back: the test fails, and its process ends.
    std::thread([done, call] { done->set_value(call()); }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (future.wait_for(5ms) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        if (loop_runs)
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
    }
    return future.get();
}

Outcome thrown_text(const std::function<Outcome()>& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("threw: ") + e.what());
    }
}

} // namespace

TEST(MainLoopHandOff, AWorkersWorkRunsOnTheMainLoopAndWhatItThrowsReachesTheWorker) {
    shell::mark_main_thread();
    const auto main = std::this_thread::get_id();
    std::thread::id ran_on;
    auto ran = from_worker(
        [&] { return shell::run_on_main_sync([&] { ran_on = std::this_thread::get_id(); }); },
        true);
    ASSERT_TRUE(ran) << "the worker did not come back";
    EXPECT_TRUE(*ran) << ran->error();
    EXPECT_EQ(ran_on, main);

    auto thrown = from_worker(
        [] {
            return thrown_text(
                [] { return shell::run_on_main_sync([] { throw std::runtime_error("x"); }); });
        },
        true);
    ASSERT_TRUE(thrown) << "the worker did not come back";
    EXPECT_EQ(*thrown, Outcome(std::unexpected("threw: x")));
}

TEST(MainLoopHandOff, AWorkerWhoseMainLoopHasEndedGetsAnErrorAndItsWorkNeverRuns) {
    shell::mark_main_thread();
    std::atomic<bool> ran{false};
    auto outcome =
        from_worker([&] { return shell::run_on_main_sync([&] { ran = true; }, 200ms); }, false);
    ASSERT_TRUE(outcome) << "the worker waits for a main loop that has ended";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(),
              "the main loop did not take the work within 200 ms (it has ended, or cannot run)");
    // A loop that runs again later does not run work whose caller has gone.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}
