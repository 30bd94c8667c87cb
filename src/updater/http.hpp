// HTTPS requests of the update service, on libcurl: only https (redirects too), a
// connect limit, a transfer limit and a low-speed limit, so a dead, stalled or trickling
// server never hangs a check or a download.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilm::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
    long connect_seconds = 10;
    long total_seconds = 30;   // the whole transfer
    long stalled_seconds = 30; // below low_speed_bytes a second for this long ends it
    std::uint64_t max_bytes = 1 << 20;
    long low_speed_bytes = 1;
};

inline constexpr HttpLimits kDescriptionLimits{10, 30, 30, 1 << 20, 1};
// A package trickling in under 1 KiB a second would hold the updater busy for the whole
// hour; 30 s that slow end it.
inline constexpr HttpLimits kPackageLimits{10, 3600, 30, std::uint64_t{1} << 30, 1024};

// The body of a 2xx answer as text; the error names the URL and the cause.
std::expected<std::string, std::string>
http_get_text(const std::string& url, const Headers& headers, const HttpLimits& limits);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
};

// Writes the body of a 2xx answer to `file` (created or truncated).
std::expected<void, std::string> http_download(const std::string& url, const Headers& headers,
                                               const std::filesystem::path& file,
                                               const HttpLimits& limits,
                                               const DownloadEvents& events);

} // namespace quilm::updater
