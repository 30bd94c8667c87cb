/*
 * Exercises the concurrency pieces through their behaviour alone. A channel reports disconnection
 * to its receiver once every sender is gone, and makes sends fail once the receiver is gone.
 * Thread starters hand back either the value or an escaped exception's text. A runtime runs
 * blocking tasks that must all run at once. A guarded value stays poisoned after an exception
 * leaves while it is locked.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"

using namespace quilm::core;

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
    auto [tx, rx] = make_channel<int>();
    // The producer holds the only sender by move, so once its lambda is destroyed after join the
    // drained receiver gets nullopt instead of blocking.
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 1000; ++i)
            tx.send(i);
    });
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(rx.recv(), i);
    producer.join();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    // Releasing the receiver makes sends fail on every sender, not only on the copy that sent
    // first.
    auto copy = tx;
    EXPECT_TRUE(copy.send(1));
    rx.release();
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, StaysConnectedWhileAnySenderLives) {
    auto [tx, rx] = make_channel<int>();
    auto second = tx;
    // One sender of two still lives, so an empty channel waits out the 10 ms and reports Timeout,
    // not Disconnected.
    tx.release();
    int out = 0;
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), out), Receiver<int>::Status::Timeout);
    second.send(7);
    // The value queued before the last sender went is still delivered first, and only the call
    // after it reports Disconnected.
    second.release();
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), out), Receiver<int>::Status::Value);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), out), Receiver<int>::Status::Disconnected);
}

TEST(Thread, JoinCarriesAnEscapedExceptionAsText) {
    auto ok = start_thread([] { return 5; });
    EXPECT_EQ(ok.join(), 5);
    auto bad = start_thread([]() -> int { throw std::runtime_error("boom"); });
    auto r = bad.join();
    ASSERT_FALSE(r);
    // The thread's join gives the bare what() text, while run_blocking_task below adds a "task
    // panicked: " prefix.
    EXPECT_EQ(r.error(), "boom");
}

TEST(Thread, NamedThreadRunsOnItsOwnLargeStack) {
    auto started = start_named_thread("big-stack", 8 * 1024 * 1024, [] {
        // A 4 MiB local array fits only because the requested stack is 8 MiB, and volatile keeps
        // both writes, so the result is 1 + 2 = 3.
        volatile char big[4 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        return big[0] + big[sizeof big - 1];
    });
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)(), 3);
}

TEST(Runtime, BlockingTasksNeverStarveEachOther) {
    // More tasks that wait on each other than the pool's base size: all must finish.
    Runtime rt;
    // Each task spins until all 64 have arrived, so every one must hold a thread at the same time.
    constexpr int kTasks = 64;
    std::atomic<int> arrived{0};
    std::vector<BlockingTask<int>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(rt.run_blocking_task([&arrived, i] {
            ++arrived;
            while (arrived.load() < kTasks)
                std::this_thread::yield();
            return i;
        }));
    }
    for (int i = 0; i < kTasks; ++i)
        EXPECT_EQ(tasks[i].await(), i);
}

TEST(Runtime, AThrowingBlockingTaskGivesItsText) {
    Runtime rt;
    auto t = rt.run_blocking_task([]() -> int { throw std::runtime_error("nope"); });
    auto r = t.await();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "task panicked: nope");
}

#include "core/guarded.hpp"

TEST(Guarded, AnExceptionWhileHoldingPoisonsForGood) {
    Guarded<int> g(1);
    {
        auto v = g.lock();
        ASSERT_TRUE(v);
        **v = 2;
    }
    try {
        auto v = g.lock();
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    // The exception unwound through a held lock, so lock() now stays empty on every call, while
    // lock_ignoring_poison still reaches the 2 written earlier.
    EXPECT_FALSE(g.lock());
    EXPECT_FALSE(g.lock());
    EXPECT_EQ(*g.lock_ignoring_poison(), 2);
}

TEST(Thread, CapturesAreReleasedWhenTheThreadEnds) {
    // A receiver must see the channel disconnect once the thread that held the only
    // sender has ended, while its join handle still lives.
    auto [tx, rx] = make_channel<int>();
    auto handle = start_thread([tx = std::move(tx)] { tx.send(1); });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(handle.join());
}
