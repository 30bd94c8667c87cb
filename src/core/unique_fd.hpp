// A POSIX file descriptor that closes itself.
#pragma once

#include <unistd.h>
#include <utility>

namespace quilm::core {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Moving sets the source to -1, so the source no longer closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership without closing; the caller must close the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Any negative value means empty, so reset on an empty Fd closes nothing.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

} // namespace quilm::core
