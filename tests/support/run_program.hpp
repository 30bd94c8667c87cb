// Runs a helper program of a test (a script, xdotool, xclip...) to its end, with its
// standard input closed and a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace quilm::test {

// Its exit status (128 + the signal that ended it); -1 when it could not start or was
// still running after `limit` (it is stopped then), with the reason on standard error.
// `output`, when given, gets what it wrote to its standard output.
inline int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    using std::chrono::milliseconds;
    try {
        Child child(argv, milliseconds(0));
        child.close_input();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string out = child.read_to_end(limit);
        auto status = child.wait(std::max(
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
            milliseconds(0)));
        if (!status) {
            std::cerr << "run_program: " << argv[0] << " still running after " << limit.count()
                      << " s; stopped\n";
            return -1;
        }
        if (output)
            output->append(out);
        return *status;
    } catch (const std::runtime_error& e) {
        std::cerr << "run_program: " << e.what() << "\n";
        return -1;
    }
}

} // namespace quilm::test
