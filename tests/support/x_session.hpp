// A private X session for a test process, held by a shell running
// tests/support/xsession.sh: closing the shell's input ends the session and everything in
// it, also when the test process dies. The constructor sets DISPLAY.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.hpp"

namespace quilm::test {

class XSession {
public:
    explicit XSession(bool window_manager = true)
        : holder_({"bash", "-c", "source \"$1\" && xsession_start $2 && xsession_hold", "xsession",
                   QUILM_SOURCE_DIR "/tests/support/xsession.sh", window_manager ? "--wm" : ""},
                  std::chrono::seconds(10), true) {
        // Longer than the script's own deadlines, which name what they waited for.
        auto display = holder_.read_line(std::chrono::seconds(100));
        if (!display || display->empty() || (*display)[0] != ':')
            throw std::runtime_error(
                "the X session did not start within 100 s (xsession.sh says why above)");
        display_ = *display;
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    const std::string& display() const { return display_; }

private:
    Child holder_;
    std::string display_;
};

} // namespace quilm::test
