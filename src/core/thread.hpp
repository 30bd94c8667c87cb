// Threads whose joined result carries an escaped exception ("panic") as an error text.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace quilm::core {

// The text of the exception currently being handled, for "panicked" messages.
std::string current_exception_text();

template <class T> class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(std::thread thread, std::future<T> result)
        : thread_(std::move(thread)), result_(std::move(result)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    // The thread this handle held runs on detached, as when the handle is destroyed:
    // std::thread's own assignment ends the process when its thread is still joinable.
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            detach();
            thread_ = std::move(other.thread_);
            result_ = std::move(other.result_);
        }
        return *this;
    }
    ~JoinHandle() {
        if (thread_.joinable())
            thread_.detach();
    }

    bool joinable() const { return thread_.joinable(); }

    // Waits for the thread; its value, or the text of the exception that ended it.
    std::expected<T, std::string> join() {
        thread_.join();
        try {
            if constexpr (std::is_void_v<T>) {
                result_.get();
                return {};
            } else {
                return result_.get();
            }
        } catch (...) {
            return std::unexpected(current_exception_text());
        }
    }

    // Lets the thread run on with nobody waiting for it.
    void detach() {
        if (thread_.joinable())
            thread_.detach();
    }

private:
    std::thread thread_;
    std::future<T> result_;
};

// The body (with everything it captured) is destroyed on the thread before its result
// is published, so channel ends it holds are released as soon as it ends.
template <class F> auto start_thread(F&& body) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    std::promise<T> promise;
    auto future = promise.get_future();
    std::thread t([promise = std::move(promise),
                   fn = std::optional<std::decay_t<F>>(std::forward<F>(body))]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                (*fn)();
                fn.reset();
                promise.set_value();
            } else {
                std::optional<T> result((*fn)());
                fn.reset();
                promise.set_value(std::move(*result));
            }
        } catch (...) {
            fn.reset();
            promise.set_exception(std::current_exception());
        }
    });
    return JoinHandle<T>(std::move(t), std::move(future));
}

// A thread with a name and a stack of its own size; the error is the system's text.
std::expected<std::thread::native_handle_type, std::string>
start_native_thread(const std::string& name, std::size_t stack_size, std::function<void()> body);
// Joins a thread started by start_native_thread.
void join_native_thread(std::thread::native_handle_type handle);

template <class F>
auto start_named_thread(const std::string& name, std::size_t stack_size, F&& body)
    -> std::expected<std::function<std::expected<std::invoke_result_t<F>, std::string>()>,
                     std::string> {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = std::make_shared<std::future<T>>(promise->get_future());
    auto started =
        start_native_thread(name, stack_size, [promise, fn = std::forward<F>(body)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    if (!started)
        return std::unexpected(started.error());
    auto handle = *started;
    return [handle, future]() -> std::expected<T, std::string> {
        join_native_thread(handle);
        try {
            if constexpr (std::is_void_v<T>) {
                future->get();
                return {};
            } else {
                return future->get();
            }
        } catch (...) {
            return std::unexpected(current_exception_text());
        }
    };
}

} // namespace quilm::core
