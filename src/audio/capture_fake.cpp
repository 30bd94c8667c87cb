/*
 * Fakes the capture service for tests. The host copies its configuration into each device it
 * returns, and each opened stream keeps that copy alive. A started stream replays the configured
 * blocks, then the errors, on its own thread. Open and played counts live in a State shared by the
 * host, its devices and their streams, so tests read them through the host. Destroying a stream
 * stops and joins its thread before its callbacks are dropped.
 */
#include "audio/capture_fake.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quilm::audio {

namespace {

class FakeStream : public InputStream {
public:
    FakeStream(const FakeCaptureConfig& config, std::shared_ptr<FakeCaptureHost::State> state,
               DataCallback data, ErrorCallback error)
        : config_(config), state_(std::move(state)), data_(std::move(data)),
          error_(std::move(error)) {
        // Counted at construction, so a stream that is never started still counts as open until it
        // is destroyed.
        ++state_->open;
    }

    // closing_ is set under the mutex and then notified, so play() either sees it at its next
    // check or wakes from its final wait. Joining before the callbacks are cleared keeps the
    // thread from calling a released callback.
    ~FakeStream() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        data_ = nullptr;
        error_ = nullptr;
        --state_->open;
    }

    std::expected<void, std::string> start() override {
        if (config_.start_error)
            return std::unexpected(*config_.start_error);
        // The thread captures this, so the stream must stay in place until its destructor has
        // joined the thread.
        thread_ = std::thread([this] { play(); });
        return {};
    }

private:
    void play() {
        // closing is checked between blocks, so a close during play stops after the block in hand,
        // and played counts only blocks actually delivered.
        for (const auto& block : config_.blocks) {
            if (closing())
                return;
            data_(block);
            ++state_->played;
        }
        for (const auto& e : config_.stream_errors) {
            if (closing())
                return;
            error_(e);
        }
        std::unique_lock lock(mutex_);
        // After the errors the thread idles here instead of ending, as a stream that stays open
        // until it is closed.
        wake_.wait(lock, [&] { return closing_; });
    }

    bool closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    // A reference into the configuration that OwningStream keeps alive for the whole life of this
    // stream.
    const FakeCaptureConfig& config_;
    std::shared_ptr<FakeCaptureHost::State> state_;
    DataCallback data_;
    ErrorCallback error_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::thread thread_;
};

class FakeDevice : public InputDevice {
public:
    FakeDevice(std::shared_ptr<const FakeCaptureConfig> config,
               std::shared_ptr<FakeCaptureHost::State> state)
        : config_(std::move(config)), state_(std::move(state)) {}

    std::expected<InputFormat, std::string> default_input_format() override {
        return config_->format;
    }

    std::expected<std::unique_ptr<InputStream>, std::string>
    open_input_stream(const InputFormat&, DataCallback data, ErrorCallback error) override {
        if (config_->open_error)
            return std::unexpected(*config_->open_error);
        return std::make_unique<OwningStream>(config_, state_, std::move(data), std::move(error));
    }

private:
    // Keeps the configuration alive for as long as the stream plays from it.
    struct OwningStream : InputStream {
        // config is declared before stream, so it is set before stream binds a reference to it. It
        // is also destroyed only after stream has joined its thread.
        OwningStream(std::shared_ptr<const FakeCaptureConfig> config,
                     std::shared_ptr<FakeCaptureHost::State> state, DataCallback data,
                     ErrorCallback error)
            : config(std::move(config)),
              stream(*this->config, std::move(state), std::move(data), std::move(error)) {}
        std::expected<void, std::string> start() override { return stream.start(); }
        std::shared_ptr<const FakeCaptureConfig> config;
        FakeStream stream;
    };

    std::shared_ptr<const FakeCaptureConfig> config_;
    std::shared_ptr<FakeCaptureHost::State> state_;
};

} // namespace

std::expected<std::unique_ptr<InputDevice>, std::string> FakeCaptureHost::default_input_device() {
    if (config_.host_error)
        return std::unexpected(*config_.host_error);
    // No sound server means no device either, in line with sound_server_running.
    if (!config_.has_device || !config_.sound_server)
        return nullptr;
    // Each device gets its own copy of the configuration, which its streams share through
    // OwningStream.
    return std::make_unique<FakeDevice>(std::make_shared<const FakeCaptureConfig>(config_), state_);
}

} // namespace quilm::audio
