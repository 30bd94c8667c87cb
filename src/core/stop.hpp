// Ending the program on a broken invariant.
#pragma once

#include <string_view>

namespace quilm::core {

// Ends the program as a panic would: the message goes to the log and to standard error,
// and the exit code is 101.
[[noreturn]] void stop_program(std::string_view target, std::string_view message);

} // namespace quilm::core
