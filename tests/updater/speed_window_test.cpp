// The low-speed limit of downloads over a sliding window, driven by a made-up clock: at
// each second the bytes a pattern has brought by then.
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "updater/http.hpp"

using namespace quilm::updater;
using namespace std::chrono_literals;

namespace {

// The first whole second at which the window of the package limits (1024 bytes a second
// over 30 s) ends the transfer, or none within `seconds`; `per_check` calls a second, as
// libcurl calls more often while data flows.
std::optional<int> ended_at(const std::function<std::uint64_t(double)>& received_by, int seconds,
                            int per_check = 1) {
    const auto start = SpeedWindow::Clock::time_point{} + 1000h;
    SpeedWindow window(1024, 30s, start);
    for (int tick = 1; tick <= seconds * per_check; ++tick) {
        double t = static_cast<double>(tick) / per_check;
        auto now = start + std::chrono::duration_cast<SpeedWindow::Clock::duration>(
                               std::chrono::duration<double>(t));
        if (window.too_slow(now, received_by(t)))
            return static_cast<int>(t);
    }
    return std::nullopt;
}

} // namespace

TEST(SpeedWindow, EndsATransferThatBringsTooLittleOverAnyThirtySeconds) {
    struct Case {
        const char* name;
        std::function<std::uint64_t(double)> received_by;
        std::optional<int> earliest, latest; // none: never ended within 600 s
        int per_check = 1;
    } cases[] = {
        {"steady 2 KiB a second", [](double t) { return std::uint64_t(t * 2048); }, {}, {}},
        {"exactly 1024 bytes a second", [](double t) { return std::uint64_t(t * 1024); }, {}, {}},
        {"1000 bytes a second", [](double t) { return std::uint64_t(t * 1000); }, 30, 30},
        // 247 B/s on average, each burst fast enough for libcurl's few-second measure.
        {"7 KiB every 29 s",
         [](double t) { return std::uint64_t(7168) * (1 + static_cast<std::uint64_t>(t / 29)); },
         30, 31},
        {"fast for 10 s, then stalled",
         [](double t) { return std::uint64_t(std::min(t, 10.0) * 1e6); }, 40, 41},
        {"nothing at all", [](double) { return std::uint64_t{0}; }, 30, 30},
        {"a burst of 64 KiB every 60 s",
         [](double t) { return std::uint64_t(65536) * (1 + static_cast<std::uint64_t>(t / 60)); },
         30, 31},
        {"steady 2 KiB a second, checked 100 times a second",
         [](double t) { return std::uint64_t(t * 2048); },
         {},
         {},
         100},
        {"7 KiB every 29 s, checked 100 times a second",
         [](double t) { return std::uint64_t(7168) * (1 + static_cast<std::uint64_t>(t / 29)); },
         30, 31, 100},
    };
    for (const auto& c : cases) {
        auto ended = ended_at(c.received_by, 600, c.per_check);
        if (!c.earliest) {
            EXPECT_FALSE(ended) << c.name << ": ended at " << *ended << " s";
            continue;
        }
        ASSERT_TRUE(ended) << c.name << ": never ended";
        EXPECT_GE(*ended, *c.earliest) << c.name;
        EXPECT_LE(*ended, *c.latest) << c.name;
    }
}
