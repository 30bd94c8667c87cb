// A notification server for tests: it records every notification and answers each with
// the failure it was told, or at once with success.
#pragma once

#include <optional>
#include <vector>

#include "shell/notifications.hpp"

namespace quilm::shell {

class FakeNotifier : public Notifier {
public:
    void show(const Notification& notification, NotifyDone done) override {
        shown.push_back(notification);
        if (failure)
            done(std::unexpected(*failure));
        else
            done({});
    }

    std::vector<Notification> shown;
    std::optional<std::string> failure;
};

} // namespace quilm::shell
