// The command runtime: a worker pool on which every front-end command runs as a task,
// and a blocking pool for closures that wait (a join, a child program, the paste).
// Both pools grow when every thread is busy, so a task that blocks never starves the
// others; idle threads above the pool's base size leave after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/thread.hpp"

namespace quilm::core {

class ThreadPool {
public:
    ThreadPool(std::size_t base_threads, std::size_t max_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> task);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A closure's outcome on the blocking pool.
template <class T> class BlockingTask {
public:
    explicit BlockingTask(std::future<T> future) : future_(std::move(future)) {}
    // Waits for the closure: its value, or "task panicked: {}" when it threw.
    std::expected<T, std::string> await() {
        try {
            if constexpr (std::is_void_v<T>) {
                future_.get();
                return {};
            } else {
                return future_.get();
            }
        } catch (...) {
            return std::unexpected("task panicked: " + current_exception_text());
        }
    }

private:
    std::future<T> future_;
};

class Runtime {
public:
    Runtime();
    static Runtime& global();

    // Starts one command's task on a worker.
    void spawn_command_task(std::function<void()> task);

    template <class F> auto run_blocking_task(F&& f) -> BlockingTask<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
        auto future = task->get_future();
        blocking_.submit([task] { (*task)(); });
        return BlockingTask<T>(std::move(future));
    }

private:
    ThreadPool workers_;
    ThreadPool blocking_;
};

} // namespace quilm::core
