/*
 * Carries out QuitWait's rule: request starts a wait only while some page listens for
 * quit-requested, and request and done share the optional deadline whose presence marks a wait in
 * progress.
 */
#include "shell/quit_wait.hpp"

#include "core/log.hpp"

namespace quilm::shell {

namespace {

constexpr std::string_view kTarget = "quilm_shell::quit";

} // namespace

bool QuitWait::request(Clock::time_point now) {
    // A second request during a wait drops the deadline, so the quit goes ahead and a later done
    // answers true at once.
    if (deadline_) {
        core::log_info(kTarget, "[quit] asked again: not waiting for the dictation");
        deadline_.reset();
        return true;
    }
    if (events_->listener_count(kQuitRequestedEvent) == 0)
        return true;
    core::log_info(kTarget, "[quit] waiting for the dictation to finish (at most {} s)",
                   std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
    deadline_ = now + limit_;
    events_->emit(kQuitRequestedEvent, std::nullopt, core::OrderedJson::object());
    return false;
}

bool QuitWait::done(Clock::time_point now) {
    if (!deadline_)
        return true;
    // The last listener gone ends the wait early; otherwise, with the 60 s limit, a quit asked at
    // t ends no later than t + 60 s.
    if (events_->listener_count(kQuitRequestedEvent) == 0) {
        core::log_info(kTarget, "[quit] the dictation finished; quitting");
    } else if (now >= *deadline_) {
        core::log_warn(kTarget, "[quit] the dictation did not finish within {} s; quitting",
                       std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
    } else {
        return false;
    }
    deadline_.reset();
    return true;
}

} // namespace quilm::shell
