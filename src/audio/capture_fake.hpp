// A capture service for tests: its default device reports a given format (or none, or an
// error), and a started stream plays the given blocks to the data callback on a thread of
// its own, then the given stream errors, then waits until it is closed.
#pragma once

#include "audio/capture.hpp"

#include <atomic>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quilm::audio {

struct FakeCaptureConfig {
    bool has_device = true;
    bool sound_server = true;              // false: no device either
    std::optional<std::string> host_error; // what default_input_device fails with
    std::expected<InputFormat, std::string> format = InputFormat{SampleFormat::F32, 16000, 1};
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    std::vector<std::vector<std::byte>> blocks; // played in order once started
    std::vector<std::string> stream_errors;     // reported after the last block
};

class FakeCaptureHost : public CaptureHost {
public:
    explicit FakeCaptureHost(FakeCaptureConfig config) : config_(std::move(config)) {}

    std::expected<std::unique_ptr<InputDevice>, std::string> default_input_device() override;
    bool sound_server_running() override { return config_.sound_server; }

    // Streams opened and not yet closed.
    int open_streams() const { return state_->open.load(); }
    // Blocks handed to data callbacks so far.
    std::size_t blocks_played() const { return state_->played.load(); }

    struct State {
        std::atomic<int> open{0};
        std::atomic<std::size_t> played{0};
    };

private:
    FakeCaptureConfig config_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The bytes of samples of any type, for FakeCaptureConfig::blocks.
template <class T> std::vector<std::byte> sample_bytes(const std::vector<T>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(T));
    if (!bytes.empty())
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Interleaved samples cut into blocks of at most `frames_per_block` frames.
template <class T>
std::vector<std::vector<std::byte>> sample_blocks(const std::vector<T>& interleaved,
                                                  std::size_t channels,
                                                  std::size_t frames_per_block) {
    std::vector<std::vector<std::byte>> blocks;
    const std::size_t step = frames_per_block * channels * sizeof(T);
    const auto* p = reinterpret_cast<const std::byte*>(interleaved.data());
    const std::size_t total = interleaved.size() * sizeof(T);
    for (std::size_t at = 0; at < total; at += step) {
        const std::size_t n = std::min(step, total - at);
        blocks.emplace_back(p + at, p + at + n);
    }
    return blocks;
}

} // namespace quilm::audio
