// The single copy in a runtime folder of the test's own: the first start holds the name, a
// later one is shown the running copy, a name left by a copy that ended is claimed again,
// and a listener out of descriptors does not spin the main loop. Where the runtime
// folder's lock or socket, or the abstract name, cannot be used, the data folder holds the
// claim and a later start is still shown the running copy.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shell/single_instance.hpp"
#include "tests/support/out_of_descriptors.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "com.norvalstead.quilm";

// claim_or_show on a thread of its own while this thread runs the main loop, as the
// running copy's main thread does.
std::expected<shell::InstanceClaim, std::string> claim_while_serving(const fs::path& data) {
    std::optional<std::expected<shell::InstanceClaim, std::string>> result;
    std::atomic<bool> done{false};
    std::thread later([&] {
        result = shell::claim_or_show(kId, data, 5000ms);
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    later.join();
    return std::move(*result);
}

class SingleCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    std::expected<shell::InstanceClaim, std::string> claim_while_serving() {
        return ::claim_while_serving(data.path);
    }

    test::TempDir dir{"single-copy"};
    test::TempDir data{"single-copy-data"};
};

} // namespace

TEST_F(SingleCopy, TheFirstStartHoldsTheNameAndALaterOneIsShownTheRunningCopy) {
    // A socket file a copy that died left behind does not count.
    std::ofstream(dir.path / (std::string(kId) + ".socket")) << "";
    auto first = shell::claim_or_show(kId, data.path, 5000ms);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->guard) << first->unguarded;
    int shown = 0;
    first->guard->serve([&] { ++shown; });

    auto second = claim_while_serving();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->shown);
    EXPECT_FALSE(second->guard);
    EXPECT_EQ(shown, 1);

    // The running copy ends: the next start holds the name itself.
    first->guard.reset();
    auto third = shell::claim_or_show(kId, data.path, 5000ms);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->guard) << third->unguarded;
}

TEST_F(SingleCopy, ACopyThatEndsBeforeItListensIsReplacedInsteadOfReportedRunning) {
    // A copy holds the name, never serves, and ends a moment later.
    auto first = shell::claim_or_show(kId, data.path, 5000ms);
    ASSERT_TRUE(first && first->guard);
    fs::remove(dir.path / (std::string(kId) + ".socket"));
    std::thread ender([&] {
        std::this_thread::sleep_for(300ms);
        first->guard.reset();
    });
    auto second = shell::claim_or_show(kId, data.path, 5000ms);
    ender.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->guard) << "a copy that ended was taken for one still running";
}

TEST_F(SingleCopy, ARuntimeFolderOpenToOthersIsNotUsed) {
    ::chmod(dir.path.c_str(), 0755);
    auto claim = shell::claim_or_show(kId, data.path, 5000ms);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->guard) << claim->unguarded;
    EXPECT_FALSE(fs::exists(dir.path / (std::string(kId) + ".socket")));
}

TEST_F(SingleCopy, AListenerOutOfDescriptorsDoesNotSpinAndServesOnceTheyAreFree) {
    auto first = shell::claim_or_show(kId, data.path, 5000ms);
    ASSERT_TRUE(first && first->guard);
    int shown = 0;
    first->guard->serve([&] { ++shown; });
    // A later start's connection waits in the backlog while no descriptor is free.
    int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir.path / (std::string(kId) + ".socket")).string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A listener that spins on the failing accept ends each blocking iteration at once.
    const int iterations = quilm::test::main_loop_iterations_out_of_descriptors();
    ASSERT_GE(iterations, 0);
    EXPECT_LT(iterations, 200);

    ASSERT_EQ(::send(waiting, "show\n", 5, MSG_NOSIGNAL), 5);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (shown == 0 && std::chrono::steady_clock::now() < until)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(shown, 1) << "the request was never served once descriptors were free";
    ::close(waiting);
}

namespace {

// The places of one set-up: a runtime folder and a data folder of the user's own, and a
// file of someone else's beside them.
struct Folders {
    fs::path runtime;
    fs::path data;
    fs::path victim;
    fs::path lock() const { return runtime / (std::string(kId) + ".lock"); }
    fs::path socket() const { return runtime / (std::string(kId) + ".socket"); }
};

// A set-up in which the usual place of the claim cannot be used. `prepare` runs before the
// starts as the test's own user (root where another uid is needed); `squat` binds the
// abstract name as that user in the process of the starts before it becomes the plain
// user; `untouched` tells what changed of what was in the way (empty: nothing).
struct Blocked {
    const char* name;
    bool needs_root = false;
    std::function<void(const Folders&)> prepare = nullptr;
    bool no_runtime_folder = false;
    bool squat_listens = false;
    bool squat_binds = false;
    bool long_data_path = false;
    std::function<std::string(const Folders&)> untouched = nullptr;
};

std::string mode_and_owner(const fs::path& path, mode_t mode, uid_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return path.string() + " is gone";
    if ((st.st_mode & 07777) != mode || st.st_uid != uid)
        return fmt::format("{} is now mode {:o}, owner {}", path.string(), st.st_mode & 07777,
                           st.st_uid);
    return "";
}

// Both starts of the set-up in a child process as a user who is not root (root passes
// over permission bits): the first must hold the claim, the second must be shown the
// first. Answers what went wrong (empty: both held).
std::string two_starts_as_plain_user(const Blocked& c, const Folders& f, uid_t uid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        auto answer = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        // Its own network namespace where it may have one: the abstract name is the
        // namespace's, not the test's.
        (void)::unshare(CLONE_NEWNET);
        int squatter = -1;
        if (c.squat_listens || c.squat_binds) {
            squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = fmt::format("{}.instance.{}", kId, uid);
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(squatter, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
                (c.squat_listens && ::listen(squatter, 8) != 0))
                answer(std::string("cannot squat the abstract name: ") + std::strerror(errno));
        }
        if (uid != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            answer("cannot become the plain user");
        if (c.no_runtime_folder)
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", f.runtime.c_str(), 1);
        auto first = shell::claim_or_show(kId, f.data, 5000ms);
        if (!first)
            answer("the first start failed: " + first.error());
        if (!first->guard)
            answer("the first start runs unguarded: " + first->unguarded);
        int shown = 0;
        first->guard->serve([&] { ++shown; });
        auto second = claim_while_serving(f.data);
        if (!second)
            answer("the second start failed: " + second.error());
        if (second->guard || !second->shown)
            answer("the second start was not shown the first: " +
                   (second->guard ? std::string("it holds a claim too") : second->unguarded));
        if (shown != 1)
            answer(fmt::format("the first copy was asked {} times to show its window", shown));
        answer("");
    }
    ::close(report[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{report[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            text = "the starts did not end within 30 s";
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[512];
        ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    // The child has closed its report, so it is ending (or was killed above).
    ::waitpid(pid, &status, 0);
    if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        text = fmt::format("the starts ended with status {}", status);
    return text;
}

} // namespace

TEST(SingleCopyFallback, WhereTheUsualPlaceCannotBeUsedTheDataFolderHoldsTheClaim) {
    const bool root = ::geteuid() == 0;
    // The plain user: nobody when the test runs as root, else the test's own user; the
    // other user is root then.
    const uid_t plain = root ? 65534 : ::geteuid();
    const std::string long_name(90, 'd');
    const Blocked cases[] = {
        {.name = "the lock is a link",
         .prepare = [](const Folders& f) { fs::create_symlink(f.victim, f.lock()); },
         .untouched =
             [](const Folders& f) {
                 std::error_code ec;
                 if (fs::read_symlink(f.lock(), ec) != f.victim)
                     return std::string("the link was replaced");
                 return mode_and_owner(f.victim, 0644, ::geteuid());
             }},
        {.name = "the lock is another user's",
         .needs_root = true,
         .prepare =
             [](const Folders& f) {
                 std::ofstream(f.lock()) << "";
                 ::chmod(f.lock().c_str(), 0600);
             },
         .untouched = [](const Folders& f) { return mode_and_owner(f.lock(), 0600, 0); }},
        {.name = "the lock has mode 0000",
         .prepare =
             [plain](const Folders& f) {
                 std::ofstream(f.lock()) << "";
                 ::chown(f.lock().c_str(), plain, plain);
                 ::chmod(f.lock().c_str(), 0);
             },
         .untouched = [plain](const Folders& f) { return mode_and_owner(f.lock(), 0, plain); }},
        {.name = "the socket's place is a folder",
         .prepare = [](const Folders& f) { fs::create_directory(f.socket()); },
         .untouched =
             [](const Folders& f) {
                 return fs::is_directory(f.socket()) ? std::string() : "the folder is gone";
             }},
        {.name = "the socket's place is a folder, the data folder's path too long for an address",
         .prepare = [](const Folders& f) { fs::create_directory(f.socket()); },
         .long_data_path = true},
        {.name = "no runtime folder, another user listens on the abstract name",
         .needs_root = true,
         .no_runtime_folder = true,
         .squat_listens = true},
        {.name = "no runtime folder, another user has only bound the abstract name",
         .needs_root = true,
         .no_runtime_folder = true,
         .squat_binds = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            std::printf("skipped \"%s\": another user's files and sockets need root\n", c.name);
            continue;
        }
        test::TempDir top("single-copy-fallback");
        ::chmod(top.path.c_str(), 0711);
        Folders f{top.path / "runtime", top.path / "data", top.path / "victim"};
        if (c.long_data_path)
            f.data = top.path / long_name / long_name;
        fs::create_directories(f.runtime);
        fs::create_directories(f.data);
        std::ofstream(f.victim) << "another user's file";
        ::chmod(f.victim.c_str(), 0644);
        for (fs::path p = f.data; p != top.path; p = p.parent_path()) {
            ::chown(p.c_str(), plain, plain);
            ::chmod(p.c_str(), 0700);
        }
        ::chown(f.runtime.c_str(), plain, plain);
        ::chmod(f.runtime.c_str(), 0700);
        if (c.prepare)
            c.prepare(f);

        EXPECT_EQ(two_starts_as_plain_user(c, f, plain), "");
        if (c.untouched) {
            EXPECT_EQ(c.untouched(f), "") << "what was in the way changed";
        }
    }
}
