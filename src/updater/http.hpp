// HTTPS requests of the update service, on libcurl: only https (redirects too), a
// connect limit, a transfer limit and a low-speed limit, so a dead, stalled, trickling or
// bursty server never hangs a check or a download.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilm::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
    long connect_seconds = 10;
    long total_seconds = 30; // the whole transfer
    // Fewer than low_speed_bytes a second over any window this long ends a transfer.
    long stalled_seconds = 30;
    std::uint64_t max_bytes = 1 << 20;
    long low_speed_bytes = 1;
};

inline constexpr HttpLimits kDescriptionLimits{10, 30, 30, 1 << 20, 1};
// A package trickling in under 1 KiB a second would hold the updater busy for the whole
// hour; any 30 s that slow end it.
inline constexpr HttpLimits kPackageLimits{10, 3600, 30, std::uint64_t{1} << 30, 1024};

// The low-speed limit over a sliding window: libcurl's own judges speed over its last few
// seconds, so a burst every half minute resets it and a server trickling a few bytes a
// second on average holds a transfer until the total limit.
class SpeedWindow {
public:
    using Clock = std::chrono::steady_clock;

    SpeedWindow(std::uint64_t bytes_per_second, std::chrono::seconds window,
                Clock::time_point start);

    // `received`: all bytes by `now`. True once a whole window has passed that brought
    // fewer than bytes_per_second a second.
    bool too_slow(Clock::time_point now, std::uint64_t received);

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t received;
    };
    std::uint64_t least_;
    Clock::duration window_;
    std::deque<Sample> samples_; // oldest first; the first one at or before the window
};

// The body of a 2xx answer as text; the error names the URL and the cause.
std::expected<std::string, std::string>
http_get_text(const std::string& url, const Headers& headers, const HttpLimits& limits);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
};

// Writes the body of a 2xx answer to the open `file`.
std::expected<void, std::string> http_download(const std::string& url, const Headers& headers,
                                               int file, const HttpLimits& limits,
                                               const DownloadEvents& events);

} // namespace quilm::updater
