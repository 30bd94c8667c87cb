// simulate_paste against a real X server (Xvfb), once with openbox managing the windows
// (the focus comes from _NET_ACTIVE_WINDOW) and once without a window manager (the focus
// comes from XGetInputFocus). The target is another process's GTK entry; the clipboard is
// held by xclip. The tests run as root, so the elevation tests always let the paste pass;
// the refusal of an elevated target is covered over the fake backend.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "paste/commands.hpp"

// Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

using namespace quilm;
using namespace std::chrono_literals;

namespace {

const std::string kText = "héllo wörld ✓";

// A child process with pipes to its standard input and output. Its destructor closes its
// input, gives it `grace` to leave on its own, then stops it (TERM, then KILL).
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, std::chrono::milliseconds grace = 2s)
        : grace_(grace) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() {
        close_input();
        if (output_ >= 0)
            ::close(output_);
        if (pid_ <= 0)
            return;
        if (wait_for_exit(grace_))
            return;
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(3s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& bytes) {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(input_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("write to child failed");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // One line of output without its newline; nothing at the end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Everything it writes until it closes its output (or `timeout` passes).
    std::string read_to_end(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline))
            ;
        return std::exchange(buffer_, {});
    }

    // Its exit status once it has ended; nothing when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (!wait_for_exit(timeout))
            return std::nullopt;
        return status_;
    }

private:
    // Appends what the child wrote next; false at its end or at `deadline`.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            pollfd fd{output_, POLLIN, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[4096];
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    bool wait_for_exit(std::chrono::milliseconds timeout) {
        if (pid_ <= 0)
            return true;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::chrono::milliseconds grace_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// Runs a helper program to its end; true when it exits with 0.
bool run(const std::vector<std::string>& argv) {
    Child child(argv);
    child.close_input();
    auto status = child.wait(15s);
    return status && *status == 0;
}

// An X session of its own, held by a shell running tests/support/xsession.sh: closing
// the shell's input ends the session and everything in it.
class Session {
public:
    explicit Session(bool window_manager)
        : shell_({"bash", "-c", "source \"$1\" && xsession_start $2 && xsession_hold", "xsession",
                  QUILM_SOURCE_DIR "/tests/support/xsession.sh", window_manager ? "--wm" : ""},
                 10s) {
        auto display = shell_.read_line(20s);
        if (!display || display->empty() || (*display)[0] != ':')
            throw std::runtime_error("the X session did not start");
        display_ = *display;
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    const std::string& display() const { return display_; }

private:
    Child shell_;
    std::string display_;
};

class DesktopFixture : public ::testing::Test {
protected:
    virtual bool window_manager() const = 0;

    void SetUp() override {
        session_.emplace(window_manager());
        paste::register_commands(table_);
        display_ = XOpenDisplay(session_->display().c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_)
            XCloseDisplay(display_);
        display_ = nullptr;
    }

    // The command's answer: "null", or its error text.
    std::string simulate_paste() {
        const core::CommandBody* body = table_.find("simulate_paste");
        core::CommandCall call{"simulate_paste", core::Json::object(),
                               core::Responder([](core::CommandResult) {})};
        auto result = (*body)(core::Invocation(call));
        return result ? result->dump() : result.error();
    }

    // Puts the window in front: through the window manager when there is one, else by
    // setting the input focus; waits until it is there.
    void focus(unsigned long window) {
        std::string id = std::to_string(window);
        ASSERT_TRUE(run({"timeout", "10", "xdotool",
                         window_manager() ? "windowactivate" : "windowfocus", "--sync", id}))
            << "could not focus window " << id;
    }

    // xclip holding `text` as the clipboard, once it answers for it.
    std::unique_ptr<Child> hold_clipboard(const std::string& text) {
        auto xclip = std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, 0ms);
        xclip->write(text);
        xclip->close_input();
        for (int i = 0; i < 100; ++i) {
            Child reader({"xclip", "-o", "-selection", "clipboard"});
            reader.close_input();
            if (reader.read_to_end(2s) == text)
                return xclip;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "xclip never held the clipboard";
        return xclip;
    }

    // The GTK entry window of another process, focused.
    std::unique_ptr<Child> start_target() {
        auto target = std::make_unique<Child>(std::vector<std::string>{PASTE_TARGET_PATH});
        auto ready = target->read_line(20s);
        if (!ready || !ready->starts_with("ready ")) {
            ADD_FAILURE() << "the target window did not come up";
            return target;
        }
        focus(std::stoul(ready->substr(6)));
        return target;
    }

    // Asks the target for its entry's text until it reads `expected` or time runs out.
    std::string wait_for_text(Child& target, const std::string& expected) {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            target.write("\n");
            auto line = target.read_line(2s);
            if (!line)
                break;
            text = *line;
            if (text == expected)
                break;
            std::this_thread::sleep_for(50ms);
        }
        return text;
    }

    // A window of this process, mapped; with _NET_WM_PID or without (then the owner is
    // found through XRes).
    Window own_window(bool with_pid) {
        Window root = DefaultRootWindow(display_);
        Window window = XCreateSimpleWindow(display_, root, 10, 10, 200, 100, 0, 0, 0);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(display_, window, &hints);
        if (with_pid) {
            unsigned long pid = static_cast<unsigned long>(::getpid());
            XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False),
                            XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&pid), 1);
        }
        XSelectInput(display_, window, StructureNotifyMask);
        XMapWindow(display_, window);
        XEvent event;
        do
            XNextEvent(display_, &event);
        while (event.type != MapNotify);
        XSync(display_, False);
        return window;
    }

    bool key_down(KeySym sym) {
        char map[32] = {};
        XQueryKeymap(display_, map);
        KeyCode code = XKeysymToKeycode(display_, sym);
        return map[code / 8] & (1 << (code % 8));
    }

    std::optional<Session> session_;
    core::CommandTable table_;
    Display* display_ = nullptr;
};

class PasteDesktop : public DesktopFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool window_manager() const override { return GetParam(); }
};

class PasteWithoutWindowManager : public DesktopFixture {
protected:
    bool window_manager() const override { return false; }
};

TEST_P(PasteDesktop, PastesTheClipboardIntoAnotherProcessWindow) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();

    EXPECT_EQ(simulate_paste(), "null");
    EXPECT_EQ(wait_for_text(*target, kText), kText);
}

TEST_P(PasteDesktop, OwnWindowInFrontIsRefused) {
    // With openbox the owner comes from _NET_WM_PID, without a window manager from XRes.
    Window window = own_window(window_manager());
    focus(window);

    EXPECT_EQ(simulate_paste(), "paste-target-is-quilm");
}

TEST_P(PasteDesktop, HeldAltIsWaitedForThenReleasedBeforeV) {
    auto clipboard = hold_clipboard(kText);
    auto target = start_target();
    ASSERT_TRUE(run({"xdotool", "keydown", "Alt_L"}));
    ASSERT_TRUE(key_down(XK_Alt_L));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(simulate_paste(), "null");
    auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_GE(waited, 600ms) << "Alt was never let go, so the paste waits out its deadline";
    EXPECT_FALSE(key_down(XK_Alt_L)) << "the sequence releases Alt";
    // Ctrl+Alt+V would not paste: the text arrives only when Alt went up before V.
    EXPECT_EQ(wait_for_text(*target, kText), kText);
}

TEST_P(PasteDesktop, NothingInFrontStillPastes) {
    EXPECT_EQ(simulate_paste(), "null");
}

// A window manager that left a stale _NET_ACTIVE_WINDOW behind: the X errors of asking
// about a window that is gone stay inside the paste (the default handler would end the
// process), the owner reads as unknown and the paste goes ahead.
TEST_F(PasteWithoutWindowManager, StaleActiveWindowIsNoTarget) {
    // A window of a client that has gone, so that no client owns its id any more.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XCloseDisplay(other);
    Window root = DefaultRootWindow(display_);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&gone), 1);
    XSync(display_, False);

    EXPECT_EQ(simulate_paste(), "null");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PasteDesktop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Openbox")
                                               : std::string("NoWindowManager");
                         });

} // namespace
