/*
 * Ends the process at once with exit code 101, after writing the message to the log and to
 * standard error.
 */
#include "core/stop.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"

namespace quilm::core {

void stop_program(std::string_view target, std::string_view message) {
    log_error(target, "{}", message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
    std::_Exit(101);
}

} // namespace quilm::core
