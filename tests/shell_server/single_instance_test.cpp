// The single copy in a runtime folder of the test's own: the first start holds the name, a
// later one is shown the running copy, a name left by a copy that ended is claimed again,
// and a listener out of descriptors does not spin the main loop.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "shell/single_instance.hpp"
#include "tests/support/out_of_descriptors.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "com.norvalstead.quilm";

class SingleCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // claim_or_show on a thread of its own while this thread runs the main loop, as the
    // running copy's main thread does.
    std::expected<shell::InstanceClaim, std::string> claim_while_serving() {
        std::optional<std::expected<shell::InstanceClaim, std::string>> result;
        std::atomic<bool> done{false};
        std::thread later([&] {
            result = shell::claim_or_show(kId, 5000ms);
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        later.join();
        return std::move(*result);
    }

    test::TempDir dir{"single-copy"};
};

} // namespace

TEST_F(SingleCopy, TheFirstStartHoldsTheNameAndALaterOneIsShownTheRunningCopy) {
    // A socket file a copy that died left behind does not count.
    std::ofstream(dir.path / (std::string(kId) + ".socket")) << "";
    auto first = shell::claim_or_show(kId, 5000ms);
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
    auto third = shell::claim_or_show(kId, 5000ms);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->guard) << third->unguarded;
}

TEST_F(SingleCopy, ACopyThatEndsBeforeItListensIsReplacedInsteadOfReportedRunning) {
    // A copy holds the name, never serves, and ends a moment later.
    auto first = shell::claim_or_show(kId, 5000ms);
    ASSERT_TRUE(first && first->guard);
    fs::remove(dir.path / (std::string(kId) + ".socket"));
    std::thread ender([&] {
        std::this_thread::sleep_for(300ms);
        first->guard.reset();
    });
    auto second = shell::claim_or_show(kId, 5000ms);
    ender.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->guard) << "a copy that ended was taken for one still running";
}

TEST_F(SingleCopy, ARuntimeFolderOpenToOthersIsNotUsed) {
    ::chmod(dir.path.c_str(), 0755);
    auto claim = shell::claim_or_show(kId, 5000ms);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->guard) << claim->unguarded;
    EXPECT_FALSE(fs::exists(dir.path / (std::string(kId) + ".socket")));
}

TEST_F(SingleCopy, AListenerOutOfDescriptorsDoesNotSpinAndServesOnceTheyAreFree) {
    auto first = shell::claim_or_show(kId, 5000ms);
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
