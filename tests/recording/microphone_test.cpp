// GCC 12 reports a false maybe-uninitialized inside Receiver<optional<vector>>::recv at -O3.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "audio/capture_fake.hpp"
#include "core/log.hpp"
#include "recording/microphone.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quilm::recording {
namespace {

using audio::FakeCaptureConfig;
using audio::FakeCaptureHost;
using audio::InputFormat;
using audio::SampleFormat;
using ::testing::ElementsAre;

// Collects the log records of one test.
class LogCapture {
public:
    // The observer writes each record as the level word, a space and the message, and drops the
    // middle argument. Records can come from the capture thread while the test thread reads them,
    // so each append takes mutex_.
    LogCapture() {
        core::set_log_observer([this](core::Level level, std::string_view, std::string_view m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(fmt::format("{} {}", core::level_word(level), m));
        });
    }
    // Clearing the observer here means no later log call reaches this object after it is
    // destroyed.
    ~LogCapture() { core::set_log_observer(nullptr); }
    // Returns a copy made under the lock, so the tests can poll it while the observer is still
    // appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every message of the sample channel up to and including the end marker.
std::vector<audio::SampleMessage> drain(audio::SampleReceiver& rx) {
    std::vector<audio::SampleMessage> out;
    for (;;) {
        // An empty result means every sending end is gone. The loop then ends without an end
        // marker, so a closed channel gives a shorter vector instead of blocking.
        auto message = rx.recv();
        if (!message)
            break;
        // An outer message that holds no buffer is the end marker. It is tested before the move so
        // the check does not read a moved-from message.
        const bool end = !message->has_value();
        out.push_back(std::move(*message));
        if (end)
            break;
    }
    return out;
}

TEST(Microphone, CapturesBlocksAsMonoBuffersThenTheEndMarker) {
    FakeCaptureConfig config;
    config.format = InputFormat{SampleFormat::I16, 48000, 2};
    // For I16 stereo, each frame's two channels are averaged and scaled by 1/32768. (16384, 0)
    // gives 0.25 and (-32768, -32768) gives -1.0. In the last block, (8192, 8192) gives 0.25, and
    // the lone trailing sample makes no buffer entry.
    config.blocks = {audio::sample_bytes<std::int16_t>({16384, 0, -32768, -32768}),
                     {},
                     audio::sample_bytes<std::int16_t>({8192, 8192, 1})};
    auto host = std::make_shared<FakeCaptureHost>(config);
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();

    auto handle = start_microphone(std::move(tx), host);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->sample_rate, 48000u);
    // The stop must not come before the fake host has delivered all three blocks. Otherwise some
    // buffers could be missing from the channel.
    while (host->blocks_played() < 3)
        std::this_thread::yield();
    // The stop also takes the thread, so by the next line the capture has ended and all its
    // messages are queued.
    stop_microphone(std::move(handle->stop_tx), std::move(handle->microphone_thread));

    EXPECT_EQ(host->open_streams(), 0);
    auto messages = drain(rx);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], (audio::SampleBuffer{0.25f, -1.0f}));
    EXPECT_EQ(messages[1], audio::SampleBuffer{}); // an empty block is still one buffer
    EXPECT_EQ(messages[2], (audio::SampleBuffer{0.25f}));
    EXPECT_FALSE(messages[3].has_value());
    // Every sending end is gone once the thread has ended: nothing follows the marker.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Microphone, FailedStartsReplyWithTheTextAndLeaveNothingRunning) {
    struct Case {
        const char* what;
        FakeCaptureConfig config;
        std::string error;
    };
    // Each case starts from a default config and changes one field. The expected error text can
    // then come from that one change.
    auto with = [](auto change) {
        FakeCaptureConfig c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"no device", with([](auto& c) { c.has_device = false; }),
         "No default input device available"},
        {"U32", with([](auto& c) {
             c.format = InputFormat{SampleFormat::U32, 44100, 2};
         }),
         "Unsupported sample format U32"},
        {"I64", with([](auto& c) {
             c.format = InputFormat{SampleFormat::I64, 44100, 1};
         }),
         "Unsupported sample format I64"},
        {"U64", with([](auto& c) {
             c.format = InputFormat{SampleFormat::U64, 44100, 1};
         }),
         "Unsupported sample format U64"},
        {"format query", with([](auto& c) {
             c.format = std::unexpected(std::string(audio::kStreamTypeNotSupported));
         }),
         std::string(audio::kStreamTypeNotSupported)},
        {"open", with([](auto& c) { c.open_error = audio::backend_error_text("busy"); }),
         "A backend-specific error has occurred: busy"},
        {"start", with([](auto& c) { c.start_error = std::string(audio::kStreamDeviceGone); }),
         std::string(audio::kStreamDeviceGone)},
    };
    // Each case gets its own host and channel, so a stream left open by one case cannot count
    // against the next.
    for (const auto& c : cases) {
        auto host = std::make_shared<FakeCaptureHost>(c.config);
        auto [tx, rx] = core::make_channel<audio::SampleMessage>();
        auto handle = start_microphone(std::move(tx), host);
        ASSERT_FALSE(handle) << c.what;
        EXPECT_EQ(handle.error(), c.error) << c.what;
        // Even when opening or starting the stream fails, no stream may stay open.
        EXPECT_EQ(host->open_streams(), 0) << c.what;
        // The thread has released its sending ends and sent no end marker.
        EXPECT_FALSE(rx.recv().has_value()) << c.what;
    }
}

// A host whose device lookup throws, as a failing audio service might.
struct ThrowingHost : audio::CaptureHost {
    std::expected<std::unique_ptr<audio::InputDevice>, std::string>
    default_input_device() override {
        throw std::runtime_error("service exploded");
    }
};

TEST(Microphone, ThreadEndingBeforeItRepliesIsReported) {
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    // The exception ends the thread before it replies. The start then reports the fixed text below
    // instead of the exception's message.
    auto handle = start_microphone(std::move(tx), std::make_shared<ThrowingHost>());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Microphone thread exited unexpectedly");
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Microphone, StreamErrorsAreLoggedAndCaptureGoesOn) {
    LogCapture log;
    FakeCaptureConfig config;
    config.blocks = {audio::sample_bytes<float>({0.5f})};
    // One stream error is queued next to one block, so the capture should log the error and still
    // deliver the buffer.
    config.stream_errors = {std::string(audio::kDeviceNotAvailable)};
    auto host = std::make_shared<FakeCaptureHost>(config);
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx), host);
    ASSERT_TRUE(handle);
    // Receiving the first buffer shows the capture is running before the log is checked.
    auto first = rx.recv();
    ASSERT_TRUE(first && *first);
    const std::string want =
        "ERROR [recording] input stream error: " + std::string(audio::kDeviceNotAvailable);
    // The error is logged on another thread. Polling up to 1000 times every 2 ms gives it about 2
    // s to appear.
    for (int i = 0; i < 1000 && log.lines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_THAT(log.lines(), ElementsAre(want));
    // The stream stays open after the error; only the stop closes it.
    EXPECT_EQ(host->open_streams(), 1);
    stop_microphone(std::move(handle->stop_tx), std::move(handle->microphone_thread));
    auto rest = drain(rx);
    // The single buffer was already taken above, so only the end marker is left.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_FALSE(rest[0].has_value());
}

// The input ending during the capture (the stream failed) is told once, with the
// seconds heard before it and the service's text; the stop still completes as usual.
TEST(Microphone, InputThatEndsIsToldOnceWithTheSecondsHeard) {
    LogCapture log;
    FakeCaptureConfig config;
    // At 8000 Hz stereo, the 56000 interleaved samples below make 28000 frames. That is 28000 /
    // 8000 = 3.5 s, in blocks of 800 frames (100 ms). The callback should therefore get 3.5, and
    // the mono buffers should total 28000 samples.
    config.format = InputFormat{SampleFormat::I16, 8000, 2};
    // 3.5 s of stereo in blocks of 100 ms, then the stream fails (twice: told once).
    config.blocks = audio::sample_blocks(std::vector<std::int16_t>(2 * 28000, 1000), 2, 800);
    // Two errors are queued, but only the first reaches the callback; both are logged.
    config.stream_errors = {std::string(audio::kDeviceNotAvailable),
                            audio::backend_error_text("Connection terminated")};
    auto host = std::make_shared<FakeCaptureHost>(config);
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> told;
    // The callback can run on the capture thread, so `told` is guarded by its own mutex.
    auto handle = start_microphone(std::move(tx), host, [&](double seconds, const std::string& e) {
        std::lock_guard lock(mutex);
        told.emplace_back(seconds, e);
    });
    ASSERT_TRUE(handle) << handle.error();
    // Up to 5000 polls of 2 ms each gives about 10 s for both errors to be logged.
    for (int i = 0; i < 5000 && log.lines().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(log.lines().size(), 2u) << "the two stream errors were not logged within 10 s";
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_DOUBLE_EQ(told[0].first, 3.5);
        EXPECT_EQ(told[0].second, audio::kDeviceNotAvailable);
    }
    stop_microphone(std::move(handle->stop_tx), std::move(handle->microphone_thread));
    EXPECT_EQ(host->open_streams(), 0);
    // The buffer lengths are summed over all messages. The end marker counts as zero.
    std::size_t samples = 0;
    auto messages = drain(rx);
    ASSERT_FALSE(messages.empty());
    EXPECT_FALSE(messages.back().has_value());
    for (const auto& m : messages)
        samples += m ? m->size() : 0;
    EXPECT_EQ(samples, 28000u);
}

TEST(Microphone, CaptureAndStopCompleteWhenTheChunkerIsGone) {
    FakeCaptureConfig config;
    config.blocks.assign(50, audio::sample_bytes<float>({0.1f, 0.2f}));
    auto host = std::make_shared<FakeCaptureHost>(config);
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx), host);
    ASSERT_TRUE(handle);
    // With the receiver released, every send fails. The capture must still play all blocks, and
    // the stop must still return.
    rx.release();
    while (host->blocks_played() < 50)
        std::this_thread::yield();
    stop_microphone(std::move(handle->stop_tx), std::move(handle->microphone_thread));
    EXPECT_EQ(host->open_streams(), 0);
}

TEST(Microphone, ReleasedStopSenderEndsTheCapture) {
    auto host = std::make_shared<FakeCaptureHost>(FakeCaptureConfig{});
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx), host);
    ASSERT_TRUE(handle);
    // Releasing the stop sender with no stop signal also ends the capture, and the end marker
    // still follows.
    handle->stop_tx.release();
    auto messages = drain(rx);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].has_value());
    ASSERT_TRUE(handle->microphone_thread.join());
    EXPECT_EQ(host->open_streams(), 0);
}

TEST(Microphone, PanickedThreadIsLoggedAtStop) {
    LogCapture log;
    // stop_rx is never read; this test only checks how the stop reports a thread that threw.
    auto [stop_tx, stop_rx] = core::make_channel<StopSignal>();
    auto thread = core::start_thread([] { throw std::runtime_error("boom"); });
    // The stop joins the thread and logs the thrown exception as a panic instead of passing it on.
    stop_microphone(std::move(stop_tx), std::move(thread));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR [recording] capture thread panicked"));
}

TEST(Microphone, InputCheckNamesWhatIsMissing) {
    struct Case {
        FakeCaptureConfig config;
        std::string json;
    };
    FakeCaptureConfig no_server;
    no_server.sound_server = false;
    FakeCaptureConfig no_device;
    no_device.has_device = false;
    FakeCaptureConfig failing;
    // The host's error text is copied unchanged into the JSON "error" field.
    failing.host_error = "A backend-specific error has occurred: Access denied";
    const std::vector<Case> cases = {
        {FakeCaptureConfig{}, R"({"status":"available","error":null})"},
        {no_server, R"({"status":"no-sound-server","error":null})"},
        {no_device, R"({"status":"no-input-device","error":null})"},
        {failing, R"({"status":"sound-server-error","error":"A backend-specific error has )"
                  R"(occurred: Access denied"})"},
    };
    for (const auto& c : cases) {
        // The check takes the host by reference, so a stack host is enough here.
        FakeCaptureHost host(c.config);
        EXPECT_EQ(to_json(microphone_input(host)).dump(), c.json);
        // Checking the input must open no stream.
        EXPECT_EQ(host.open_streams(), 0);
    }
}

TEST(Microphone, InstalledHostIsTheDefault) {
    FakeCaptureConfig config;
    config.format = InputFormat{SampleFormat::U8, 8000, 1};
    auto host = std::make_shared<FakeCaptureHost>(config);
    // With no host passed, start_microphone falls back to the host installed here.
    audio::set_default_capture_host(host);
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx));
    // The default is cleared right after the start and before any assertion. A failed assertion
    // then cannot leave the fake installed for later tests.
    audio::set_default_capture_host(nullptr);
    ASSERT_TRUE(handle);
    // An unsigned 8-bit format is accepted, and the reported rate is the device's 8000 Hz.
    EXPECT_EQ(handle->sample_rate, 8000u);
    stop_microphone(std::move(handle->stop_tx), std::move(handle->microphone_thread));
}

} // namespace
} // namespace quilm::recording
