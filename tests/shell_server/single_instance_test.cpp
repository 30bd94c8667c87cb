// The single copy in the data folder: the first start holds the name, a later one is shown
// the running copy, a name left by a copy that ended is claimed again, and a listener out
// of descriptors does not spin the main loop. Every start of the data folder meets the
// running copy there, whatever its environment and whatever is in the way elsewhere, and
// no other user reaches it or fills the log.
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

#include "core/data_folder.hpp"
#include "core/log.hpp"
#include "shell/single_instance.hpp"
#include "tests/support/as_other_user.hpp"
#include "tests/support/out_of_descriptors.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "com.norvalstead.quilm";

// A start's claim: the data folder at `data`, opened as a start opens it.
std::expected<shell::InstanceClaim, std::string>
claim(const fs::path& data, std::chrono::milliseconds deadline = 5000ms,
      std::chrono::milliseconds starting = shell::kStartingCopyDeadline) {
    return shell::claim_or_show(kId, std::make_shared<core::DataFolder>(data), deadline, starting);
}

// claim_or_show on a thread of its own while this thread runs the main loop, as the
// running copy's main thread does.
std::expected<shell::InstanceClaim, std::string>
claim_while_serving(const fs::path& data, std::chrono::milliseconds deadline = 5000ms) {
    std::optional<std::expected<shell::InstanceClaim, std::string>> result;
    std::atomic<bool> done{false};
    std::thread later([&] {
        result = claim(data, deadline);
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
        fs::create_directory(data.path);
        ::chmod(data.path.c_str(), 0700);
    }

    std::expected<shell::InstanceClaim, std::string> claim_while_serving() {
        return ::claim_while_serving(data.path);
    }

    // The data folder sits in a folder of the test's own, as it sits in .local/share: the
    // copy watches the folder above it, and /tmp's entries come and go with every test
    // that runs beside this one, each a wake-up of the main loop.
    test::TempDir top{"single-copy"};
    struct Folder {
        fs::path path;
    } data{top.path / "data"};
    const fs::path& dir = data.path;
};

} // namespace

TEST_F(SingleCopy, TheFirstStartHoldsTheNameAndALaterOneIsShownTheRunningCopy) {
    // A socket file a copy that died left behind does not count.
    std::ofstream(dir / (std::string(kId) + ".socket")) << "";
    auto first = claim(data.path);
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
    auto third = claim(data.path);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->guard) << third->unguarded;
}

TEST_F(SingleCopy, ACopyThatEndsBeforeItListensIsReplacedInsteadOfReportedRunning) {
    // A copy holds the name, never serves, and ends a moment later.
    auto first = claim(data.path);
    ASSERT_TRUE(first && first->guard);
    fs::remove(dir / (std::string(kId) + ".socket"));
    std::thread ender([&] {
        std::this_thread::sleep_for(300ms);
        first->guard.reset();
    });
    auto second = claim(data.path);
    ender.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->guard) << "a copy that ended was taken for one still running";
}

TEST_F(SingleCopy, ALaterStartWaitsForACopyStillStartingAndIsShownItOnceItServes) {
    auto first = claim(data.path);
    ASSERT_TRUE(first && first->guard);
    // The first copy serves only after a while longer than a serving copy has to answer, as
    // a start slow to make its windows does.
    struct Late {
        shell::SingleInstance* guard;
        int shown = 0;
    } late{first->guard.get()};
    g_timeout_add(
        2500,
        [](gpointer data) -> gboolean {
            auto* l = static_cast<Late*>(data);
            l->guard->serve([l] { ++l->shown; });
            return G_SOURCE_REMOVE;
        },
        &late);
    auto second = ::claim_while_serving(data.path, 1000ms);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->shown);
    EXPECT_FALSE(second->guard);
    EXPECT_EQ(late.shown, 1);
}

TEST_F(SingleCopy, ACopyThatNeverServesOrNeverAnswersIsReportedAfterItsDeadline) {
    const struct {
        const char* name;
        bool serves;
        const char* error;
    } cases[] = {
        // Held for longer than a start may take: the start's deadline.
        {"never serves", false, "the running copy did not answer within 800 ms"},
        // Serves, but its main loop never gets to the request: the answer's deadline.
        {"never answers", true, "the running copy did not answer within 200 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = claim(data.path);
        ASSERT_TRUE(first && first->guard);
        if (c.serves)
            first->guard->serve([] {});
        auto second = claim(data.path, 200ms, 800ms);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), c.error);
    }
}

TEST_F(SingleCopy, AFolderOpenToOthersHoldsNoClaim) {
    // Opened as the start opens it (which makes it 0700), then opened to others.
    auto folder = std::make_shared<core::DataFolder>(data.path);
    ASSERT_TRUE(folder->open());
    ::chmod(dir.c_str(), 0755);
    auto claim = shell::claim_or_show(kId, folder, 5000ms);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->guard);
    EXPECT_EQ(claim->unguarded, data.path.string() + " is not closed to other users");
    EXPECT_FALSE(fs::exists(dir / (std::string(kId) + ".socket")));
}

TEST_F(SingleCopy, AListenerOutOfDescriptorsDoesNotSpinAndServesOnceTheyAreFree) {
    auto first = claim(data.path);
    ASSERT_TRUE(first && first->guard);
    int shown = 0;
    first->guard->serve([&] { ++shown; });
    // A later start's connection waits in the backlog while no descriptor is free.
    int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / (std::string(kId) + ".socket")).string();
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

// The running copy's data folder is moved aside, replaced by a new folder or removed while
// it runs: the copy claims again in the folder now at the data folder's path (made again
// when gone), and a later start there is shown the running copy.
TEST(SingleCopyFollowsTheDataFolder, ALaterStartIsShownTheRunningCopyAfterTheFolderChanged) {
    enum class Change { MovedAside, Replaced, Removed };
    const std::string socket = std::string(kId) + ".socket";
    for (Change change : {Change::MovedAside, Change::Replaced, Change::Removed}) {
        SCOPED_TRACE(static_cast<int>(change));
        test::TempDir top("single-copy-follow");
        const fs::path data = top.path / "data";
        const fs::path aside = top.path / "aside";
        fs::create_directory(data);
        auto first = claim(data);
        ASSERT_TRUE(first && first->guard) << (first ? first->unguarded : first.error());
        int shown = 0;
        first->guard->serve([&] { ++shown; });
        if (change == Change::Removed) {
            fs::remove_all(data);
        } else {
            fs::rename(data, aside);
        }
        if (change == Change::Replaced) {
            fs::create_directory(data);
        }
        // The running copy sees the change on its main loop.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(data / socket) && std::chrono::steady_clock::now() < until) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(fs::exists(data / socket)) << "no claim in the new folder within 10 s";
        EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
        auto second = claim_while_serving(data);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->shown);
        EXPECT_FALSE(second->guard) << "the later start holds a claim of its own";
        EXPECT_EQ(shown, 1);
        if (change != Change::Removed) {
            EXPECT_FALSE(fs::exists(aside / socket)) << "the old folder keeps the socket";
        }
    }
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

// Two starts of one data folder that differ in what they find elsewhere. `prepare` runs
// before the starts as the test's own user (root where another uid is needed); `squat`
// binds the abstract name a copy of another design would use, as that user, in the
// process of the starts before it becomes the plain user, and it is let go between the
// starts; `between` runs as the plain user after the first start; `untouched` tells what
// changed of what was in the way (empty: nothing).
struct Starts {
    const char* name;
    bool needs_root = false;
    std::function<void(const Folders&)> prepare = nullptr;
    bool first_runtime = true;
    bool second_runtime = true;
    bool squat = false;
    std::function<void(const Folders&)> between = nullptr;
    bool long_data_path = false;
    bool through_descriptor = false;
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

// Runs `body` in a child process of its own network namespace (where it may have one) and
// answers what it reported (empty: all held), within 30 s.
std::string in_child(const std::function<std::string()>& body) {
    return test::report_from_child([&] {
        (void)::unshare(CLONE_NEWNET);
        return body();
    });
}

// The abstract name "{id}.instance.{uid}", bound (and listening) as the current user.
int bind_abstract(uid_t uid) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = fmt::format("{}.instance.{}", kId, uid);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool become(uid_t uid) {
    return uid == ::geteuid() ||
           (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0);
}

// Both starts as a user who is not root (root passes over permission bits): the first
// must hold the claim, the second must be shown the first.
std::string two_starts_as_plain_user(const Starts& c, const Folders& f, uid_t uid) {
    return in_child([&]() -> std::string {
        int squatter = -1;
        if (c.squat && (squatter = bind_abstract(uid)) < 0)
            return std::string("cannot squat the abstract name: ") + std::strerror(errno);
        if (!become(uid))
            return "cannot become the plain user";
        auto environment = [&](bool runtime) {
            if (runtime)
                ::setenv("XDG_RUNTIME_DIR", f.runtime.c_str(), 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
        };
        // As the start gives it: the folder it opened and checked.
        int opened = ::open(f.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const fs::path data =
            c.through_descriptor ? fs::path(fmt::format("/proc/self/fd/{}", opened)) : f.data;
        environment(c.first_runtime);
        auto first = claim(data);
        if (!first)
            return "the first start failed: " + first.error();
        if (!first->guard)
            return "the first start runs unguarded: " + first->unguarded;
        int shown = 0;
        first->guard->serve([&] { ++shown; });
        if (squatter >= 0)
            ::close(squatter);
        if (c.between)
            c.between(f);
        environment(c.second_runtime);
        auto second = claim_while_serving(data);
        if (!second)
            return "the second start failed: " + second.error();
        if (second->guard || !second->shown)
            return "the second start was not shown the first: " +
                   (second->guard ? std::string("it holds a claim too") : second->unguarded);
        if (shown != 1)
            return fmt::format("the first copy was asked {} times to show its window", shown);
        return "";
    });
}

} // namespace

TEST(SingleCopyEverywhere, EveryStartOfTheDataFolderIsShownTheRunningCopy) {
    const bool root = ::geteuid() == 0;
    // The plain user: nobody when the test runs as root, else the test's own user; the
    // other user is root then.
    const uid_t plain = root ? 65534 : ::geteuid();
    const std::string long_name(90, 'd');
    const Starts cases[] = {
        {.name = "the first start with a runtime folder, the second without",
         .first_runtime = true,
         .second_runtime = false},
        {.name = "the first start without a runtime folder, the second with one",
         .first_runtime = false,
         .second_runtime = true},
        {.name = "the runtime folder's lock a link at the first start, gone at the second",
         .prepare = [](const Folders& f) { fs::create_symlink(f.victim, f.lock()); },
         .between = [](const Folders& f) { fs::remove(f.lock()); },
         .untouched = [](const Folders& f) { return mode_and_owner(f.victim, 0644, ::geteuid()); }},
        {.name = "the runtime folder's socket place a folder at the first start only",
         .prepare = [](const Folders& f) { fs::create_directory(f.socket()); },
         .between = [](const Folders& f) { fs::remove(f.socket()); }},
        {.name = "another user on the abstract name at the first start, gone at the second",
         .needs_root = true,
         .first_runtime = false,
         .second_runtime = false,
         .squat = true},
        {.name = "the data folder's path too long for an address", .long_data_path = true},
        {.name = "the data folder through the descriptor the start opened",
         .first_runtime = false,
         .through_descriptor = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            std::printf("skipped \"%s\": another user's socket needs root\n", c.name);
            continue;
        }
        test::TempDir top("single-copy-everywhere");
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
        EXPECT_TRUE(fs::is_empty(f.runtime)) << "the runtime folder was used";
    }
}

// Another user's processes knock wherever a copy might listen, again and again: none of
// them reaches the running copy, and the log gets at most one line of it.
TEST(SingleCopyEverywhere, AnotherUsersConnectionsCostTheLogAtMostOneLine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's processes need root";
    constexpr uid_t kOtherUser = 64201;
    constexpr int kKnocks = 300;
    test::TempDir data("single-copy-knocks");
    ::chmod(data.path.c_str(), 0700);
    const std::string socket_path = (data.path / (std::string(kId) + ".socket")).string();
    EXPECT_EQ(in_child([&]() -> std::string {
                  ::unsetenv("XDG_RUNTIME_DIR");
                  int lines = 0;
                  quilm::core::set_log_observer([&](quilm::core::Level level,
                                                    std::string_view target, std::string_view) {
                      lines +=
                          level <= quilm::core::Level::Warn && target == "quilm_shell::instance";
                  });
                  auto first = claim(data.path);
                  if (!first || !first->guard)
                      return "the running copy holds no claim";
                  int shown = 0;
                  first->guard->serve([&] { ++shown; });
                  pid_t knocker = ::fork();
                  if (knocker == 0) {
                      if (!become(kOtherUser))
                          ::_exit(2);
                      for (int i = 0; i < kKnocks; ++i) {
                          for (bool abstract : {true, false}) {
                              int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                              sockaddr_un address{};
                              address.sun_family = AF_UNIX;
                              socklen_t size = sizeof address;
                              if (abstract) {
                                  const std::string name = fmt::format("{}.instance.0", kId);
                                  std::memcpy(address.sun_path + 1, name.data(), name.size());
                                  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                                1 + name.size());
                              } else {
                                  std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                                                socket_path.c_str());
                              }
                              if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0)
                                  (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
                              ::close(fd);
                          }
                      }
                      ::_exit(0);
                  }
                  // Serve until the knocker has ended, then everything it left waiting.
                  int status = 0;
                  const auto until = std::chrono::steady_clock::now() + 20s;
                  while (::waitpid(knocker, &status, WNOHANG) == 0) {
                      if (std::chrono::steady_clock::now() > until) {
                          ::kill(knocker, SIGKILL);
                          return "the knocker did not end within 20 s";
                      }
                      g_main_context_iteration(nullptr, FALSE);
                      std::this_thread::sleep_for(1ms);
                  }
                  while (g_main_context_iteration(nullptr, FALSE)) {
                  }
                  quilm::core::set_log_observer(nullptr);
                  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                      return "the knocker could not become the other user";
                  if (shown != 0)
                      return fmt::format("another user's request was served {} times", shown);
                  if (lines > 1)
                      return fmt::format("another user's knocks wrote {} lines", lines);
                  return "";
              }),
              "");
}
