// A quit while a page runs a dictation: it asks the pages that listen to "quit-requested"
// to finish, and ends the program once none listens, at its deadline, or at a second quit.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/quit_wait.hpp"

using namespace quilm;
using namespace std::chrono_literals;
using shell::QuitWait;

namespace {

// World wires a QuitWait with a 60 s deadline to an EventHub whose outbox sent() drains, fixes t0
// as the base for every time passed in, and gathers log messages in lines.
struct World {
    std::shared_ptr<shell::Outbox> outbox = std::make_shared<shell::Outbox>(nullptr);
    std::shared_ptr<shell::EventHub> hub = std::make_shared<shell::EventHub>(outbox);
    QuitWait wait{hub, 60s};
    QuitWait::Clock::time_point t0 = QuitWait::Clock::now();
    std::vector<std::string> lines;

    World() {
        // The observer captures this, so the destructor clears it before lines goes away.
        core::set_log_observer([this](core::Level, std::string_view, std::string_view message) {
            lines.emplace_back(message);
        });
    }
    ~World() { core::set_log_observer(nullptr); }

    // The events the pages were sent, "label:event".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& item : outbox->take())
            out.push_back(item.page.label + ":" +
                          core::Json::parse(item.json)[2]["event"].get<std::string>());
        return out;
    }
};

} // namespace

TEST(QuitWait, WithNoDictationTheQuitEndsAtOnce) {
    World w;
    w.hub->listen({"main", 1}, "transcription-added", std::nullopt, 1);
    // A listener for another event does not hold the quit: request returns true, sends nothing and
    // logs nothing.
    EXPECT_TRUE(w.wait.request(w.t0));
    EXPECT_FALSE(w.wait.waiting());
    EXPECT_EQ(w.sent(), std::vector<std::string>{});
    EXPECT_EQ(w.lines, std::vector<std::string>{});
}

TEST(QuitWait, WaitsUntilNoPageRunsADictationOrTheDeadline) {
    struct Case {
        const char* what;
        // How the dictation goes away, and when the wait is asked last.
        void (*end)(World&);
        std::chrono::milliseconds asked_at;
        std::string line;
    };
    const std::string waiting = "[quit] waiting for the dictation to finish (at most 60 s)";
    for (const Case& c : {
             Case{"the page stops listening",
                  [](World& w) { w.hub->unlisten("record-button", "quit-requested", 1); }, 2s,
                  "[quit] the dictation finished; quitting"},
             Case{"the page's document goes",
                  [](World& w) {
                      w.hub->page_changed({"record-button", 2});
                  },
                  2s, "[quit] the dictation finished; quitting"},
             Case{"the dictation never ends", [](World&) {}, 60s,
                  "[quit] the dictation did not finish within 60 s; quitting"},
         }) {
        SCOPED_TRACE(c.what);
        World w;
        // The first listener in a fresh hub gets id 1, which the first case's unlisten relies on.
        ASSERT_EQ(w.hub->listen({"record-button", 1}, "quit-requested", std::nullopt, 7), 1u);
        // With a "quit-requested" listener, request returns false, sends that event to the page
        // and logs the waiting line.
        EXPECT_FALSE(w.wait.request(w.t0));
        EXPECT_EQ(w.sent(), std::vector<std::string>{"record-button:quit-requested"});
        // While the listener stays, done is false even one second before the deadline.
        EXPECT_FALSE(w.wait.done(w.t0 + 1s));
        EXPECT_FALSE(w.wait.done(w.t0 + 59s));
        c.end(w);
        // Once the listener is gone, done at 2 s finishes with the "finished" line; if it never
        // goes, done at 60 s reaches the deadline and logs the timeout line.
        EXPECT_TRUE(w.wait.done(w.t0 + c.asked_at));
        EXPECT_FALSE(w.wait.waiting());
        EXPECT_EQ(w.lines, (std::vector<std::string>{waiting, c.line}));
    }
}

TEST(QuitWait, ASecondQuitWhileWaitingEndsAtOnce) {
    World w;
    w.hub->listen({"main", 1}, "quit-requested", std::nullopt, 3);
    EXPECT_FALSE(w.wait.request(w.t0));
    // A second request while waiting returns true at once and ends the wait.
    EXPECT_TRUE(w.wait.request(w.t0 + 1s));
    EXPECT_FALSE(w.wait.waiting());
    EXPECT_EQ(w.lines.back(), "[quit] asked again: not waiting for the dictation");
}
