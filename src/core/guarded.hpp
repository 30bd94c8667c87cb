// A value behind a mutex that becomes poisoned when a holder's scope is left by an
// exception, as a panic would leave it; once poisoned it stays poisoned.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

namespace quilm::core {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T> class Guarded {
public:
    class Guard {
    public:
        Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // The guard, or nullopt when the lock is poisoned.
    std::optional<Guard> lock() {
        Guard g(*this);
        if (poisoned_)
            return std::nullopt;
        return g;
    }
    // The guard whatever the poison state, for locks whose users go on with the data.
    Guard lock_ignoring_poison() { return Guard(*this); }

    bool poisoned() {
        std::lock_guard l(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

} // namespace quilm::core
