// The "[update]" lines the updater logs while a LogLines lives, for the tests to read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace quilm::test {

struct LogLines {
    std::vector<std::string> lines;
    LogLines() {
        core::set_log_observer([this](core::Level, std::string_view, std::string_view message) {
            if (message.starts_with("[update]"))
                lines.emplace_back(message);
        });
    }
    ~LogLines() { core::set_log_observer(nullptr); }
};

} // namespace quilm::test
