// A private X session for a test process, held by
// `python3 tests/support/quilm_desktop/xsession.py hold [--wm] [--screen WxH]`: closing its
// input ends the session and everything in it, also when the test process dies (the pipe
// closes with it). The constructor sets DISPLAY, and XDG_RUNTIME_DIR to a runtime folder
// of the test process's own (0700), so nothing in the test finds the services a desktop
// session keeps there: GTK never opens its windows on a Wayland compositor (`wayland-0`)
// instead of the private display, GLib never reaches the user's session bus (`bus`),
// libpulse never the user's sound server (`pulse/native`), and dconf's and GStreamer's files
// there are the test's own. The program's single-copy claim is not there but in its data
// folder, which a test that starts the program gives a folder of its own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace quilm::test {

class XSession {
public:
    // `screen`: the screen's size, "WIDTHxHEIGHT" (empty: the script's 1280x800).
    explicit XSession(bool window_manager = true, const std::string& screen = {})
        : holder_(holder_argv(window_manager, screen), std::chrono::seconds(10), true) {
        // Longer than the script's own deadlines, which name what they waited for.
        auto display = holder_.read_line(std::chrono::seconds(200));
        if (!display || display->empty() || (*display)[0] != ':')
            throw std::runtime_error(
                "the X session did not start within 200 s (xsession.py says why above)");
        display_ = *display;
        ::setenv("DISPLAY", display_.c_str(), 1);
        const char* tmp = std::getenv("TMPDIR");
        std::string runtime = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilm-runtime.XXXXXX";
        if (::mkdtemp(runtime.data()))
            runtime_dir_ = runtime;
        if (!runtime_dir_.empty())
            ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    }
    ~XSession() {
        if (!runtime_dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(runtime_dir_, ignored);
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    const std::string& display() const { return display_; }

private:
    static std::vector<std::string> holder_argv(bool window_manager, const std::string& screen) {
        std::vector<std::string> argv = {
            "/usr/bin/python3", QUILM_SOURCE_DIR "/tests/support/quilm_desktop/xsession.py",
            "hold"};
        if (window_manager)
            argv.push_back("--wm");
        if (!screen.empty())
            argv.insert(argv.end(), {"--screen", screen});
        return argv;
    }

    Child holder_;
    std::string display_;
    std::string runtime_dir_;
};

} // namespace quilm::test
