/*
 * Runs submitted tasks on detached threads that a ThreadPool starts on demand, up to its maximum,
 * and retires after ten idle seconds down to its base count. Counters and queue live in a shared
 * State under one mutex; each worker holds a shared_ptr to it, so the State outlives the pool. The
 * process-wide Runtime holds a worker pool and a blocking pool, and command tasks go to the worker
 * pool.
 */
#include "core/runtime.hpp"

#include <chrono>
#include <thread>

#include "core/log.hpp"

namespace quilm::core {

struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::size_t base = 0;
    std::size_t max = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<ThreadPool::State> s) {
    using namespace std::chrono_literals;
    // `idle` counts the workers waiting here, so submit can tell whether a waiting worker will
    // take a new task.
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++s->idle;
        bool woke = s->ready.wait_for(lock, 10s, [&] { return s->stopping || !s->queue.empty(); });
        --s->idle;
        // Queued tasks are still run after stopping; a worker leaves only on an empty queue,
        // either when the pool is stopping or after a 10s timeout while more than `base` threads
        // exist.
        if (s->queue.empty()) {
            if (s->stopping || (!woke && s->threads > s->base)) {
                --s->threads;
                return;
            }
            continue;
        }
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task that lets an exception escape must not take the pool down with it.
            log_error("quilm_desktop_lib", "task panicked: {}", current_exception_text());
        }
        lock.lock();
    }
}

} // namespace

ThreadPool::ThreadPool(std::size_t base_threads, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
    state_->base = base_threads;
    state_->max = max_threads;
}

ThreadPool::~ThreadPool() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->ready.notify_all();
}

void ThreadPool::submit(std::function<void()> task) {
    bool grow = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(task));
        // With 2 idle workers and 3 queued tasks, one thread is added, provided the count is below
        // `max`.
        if (state_->idle < state_->queue.size() && state_->threads < state_->max) {
            ++state_->threads;
            grow = true;
        }
    }
    if (grow)
        std::thread(worker_loop, state_).detach();
    else
        state_->ready.notify_one();
}

Runtime::Runtime()
    : workers_(std::max<std::size_t>(4, std::thread::hardware_concurrency()), 256),
      blocking_(0, 512) {}

Runtime& Runtime::global() {
    // Never destroyed: detached workers may still touch it while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn_command_task(std::function<void()> task) {
    workers_.submit(std::move(task));
}

} // namespace quilm::core
