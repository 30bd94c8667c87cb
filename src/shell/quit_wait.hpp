// A quit asked for while a dictation runs waits for it, so the dictation is transcribed,
// copied and kept in the history instead of being lost with the program. A page listens
// to the event "quit-requested" from the moment its dictation begins until it has ended;
// a quit with no such listener ends the program at once, as before. Otherwise the quit
// sends that event (a recording is then stopped) and ends the program once no page listens
// any more, or once its deadline has passed. A second quit while waiting ends it at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "shell/event_hub.hpp"

namespace quilm::shell {

inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";

class QuitWait {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a quit waits: the transcription's own bound after the stop.
    static constexpr std::chrono::seconds kLimit{60};

    QuitWait(std::shared_ptr<EventHub> events, std::chrono::milliseconds limit = kLimit)
        : events_(std::move(events)), limit_(limit) {}

    // A quit asked for: true when the program ends now, false when it waits (then `done`
    // tells, each time it is asked, whether the wait is over).
    bool request(Clock::time_point now);
    // Whether the waiting quit may end the program now; logs why it does.
    bool done(Clock::time_point now);
    bool waiting() const { return deadline_.has_value(); }

private:
    std::shared_ptr<EventHub> events_;
    std::chrono::milliseconds limit_;
    std::optional<Clock::time_point> deadline_;
};

} // namespace quilm::shell
