/*
 * Checks how simulate_paste turns a paste function's outcome into a command result: success
 * becomes a null result, an error string passes through unchanged, and an exception from the task
 * becomes "Paste task failed: task panicked: " followed by its message. A second test checks that
 * the function runs on another thread than the caller. The third looks the registered
 * "simulate_paste" command up in a command table, runs it with DISPLAY unset and captures its log
 * lines through the log observer.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

#include "core/log.hpp"
#include "paste/commands.hpp"

using namespace quilm;

TEST(SimulatePaste, AnswersNullTheCodeOrTheTaskFailure) {
    core::Runtime runtime;
    struct Case {
        const char* name;
        std::function<paste::PasteOutcome()> paste;
        core::CommandResult expected;
    };
    // The thrown case shows that the exception does not escape simulate_paste; its message ends up
    // in the error text.
    const Case cases[] = {
        {"pasted", [] { return paste::PasteOutcome{}; }, nullptr},
        {"blocked", [] { return paste::PasteOutcome(std::unexpected("paste-blocked")); },
         std::unexpected("paste-blocked")},
        {"own window", [] { return paste::PasteOutcome(std::unexpected("paste-target-is-quilm")); },
         std::unexpected("paste-target-is-quilm")},
        {"task threw",
         []() -> paste::PasteOutcome { throw std::runtime_error("display went away"); },
         std::unexpected("Paste task failed: task panicked: display went away")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paste::simulate_paste(runtime, c.paste), c.expected);
    }
}

TEST(SimulatePaste, RunsOnTheBlockingPoolNotTheCallingThread) {
    core::Runtime runtime;
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // worker is written on the pool thread and read after simulate_paste returns, so this also
    // relies on simulate_paste waiting for the task to finish.
    auto result = paste::simulate_paste(runtime, [&] {
        worker = std::this_thread::get_id();
        return paste::PasteOutcome{};
    });
    EXPECT_TRUE(result);
    EXPECT_NE(worker, caller);
}

// Without a display the X11 backend finds no window and no held key, and its send inserts
// nothing: the registered command answers "paste-blocked" after the warning.
TEST(SimulatePaste, RegisteredCommandWithoutADisplayIsBlocked) {
    ::unsetenv("DISPLAY");
    core::CommandTable table;
    paste::register_commands(table);
    const core::CommandBody* body = table.find("simulate_paste");
    ASSERT_NE(body, nullptr);

    std::mutex mutex;
    std::vector<std::string> lines;
    // The mutex guards lines because the observer may be called from a thread other than the
    // test's.
    core::set_log_observer([&](core::Level, std::string_view, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    });
    // The arguments carry a key the command never reads; the expected answer shows it changes
    // nothing.
    core::CommandCall call{"simulate_paste", core::Json{{"extra", 1}},
                           core::Responder([](core::CommandResult) {})};
    auto result = (*body)(core::Invocation(call));
    // The observer is cleared before the checks, so that no later log line calls a lambda whose
    // captured locals are gone.
    core::set_log_observer(nullptr);

    EXPECT_EQ(result, core::CommandResult(std::unexpected("paste-blocked")));
    EXPECT_EQ(lines, std::vector<std::string>{"[paste] SendInput inserted 0/4 events (error 0)"});
}
