// The microphone thread of one recording: it opens the default input device in its own
// default format and rate, sends one mono buffer per capture callback on the sample
// channel, and after the stop closes the stream and sends the end marker as the last
// message.
#pragma once

#include "audio/capture.hpp"
#include "audio/sample_channel.hpp"
#include "core/channel.hpp"
#include "core/json_read.hpp"
#include "core/thread.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilm::recording {

// The stop signal carries no value; a released stop_tx ends the capture too.
struct StopSignal {};
using StopSender = core::Sender<StopSignal>;
using StopReceiver = core::Receiver<StopSignal>;

// The microphone thread's one reply: the capture rate in Hz, or the error text.
using MicrophoneReply = std::expected<std::uint32_t, std::string>;
using ReplySender = core::Sender<MicrophoneReply>;

struct MicrophoneHandle {
    StopSender stop_tx;
    core::JoinHandle<void> microphone_thread;
    std::uint32_t sample_rate = 0; // every sample buffer is at this rate
};

// Told, once, on the service's capture thread, that the input ended while the capture
// ran (the stream failed: the sound server went away, the device was unplugged): the
// seconds of audio heard before, and the service's error text. Nothing more is heard
// until the recording is stopped. It must not block.
using InputEndedCallback = std::function<void(double seconds_heard, const std::string& error)>;

// Starts the microphone thread with the sending end of the sample channel and blocks until
// it captures (the handle) or has failed (its error text, "Microphone thread exited
// unexpectedly" when it ended without a reply). Uses audio::default_capture_host().
// Throws std::runtime_error("failed to spawn thread") when no thread can be started.
std::expected<MicrophoneHandle, std::string>
start_microphone(audio::SampleSender sample_tx, InputEndedCallback on_input_ended = {});
std::expected<MicrophoneHandle, std::string>
start_microphone(audio::SampleSender sample_tx, std::shared_ptr<audio::CaptureHost> host,
                 InputEndedCallback on_input_ended = {});

// Sends the stop signal and waits for the microphone thread, which sends the end marker
// before it ends. A panic of the thread is logged ("[recording] capture thread panicked").
void stop_microphone(StopSender stop_tx, core::JoinHandle<void> microphone_thread);

// The microphone thread's body.
void microphone_thread_main(audio::SampleSender sample_tx, ReplySender reply_tx,
                            StopReceiver stop_rx, std::shared_ptr<audio::CaptureHost> host,
                            InputEndedCallback on_input_ended = {});

// What a recording could capture from now, as the front end shows it: `status`
// "available", "no-sound-server", "no-input-device" or "sound-server-error" (with the
// sound server's error text in `error`, null otherwise).
struct MicrophoneInput {
    std::string status;
    std::optional<std::string> error;
};
core::OrderedJson to_json(const MicrophoneInput& input);
// Asks the host for its default device as a recording's start does, and opens nothing.
MicrophoneInput microphone_input(audio::CaptureHost& host);

// The started capture stream with its sample rate, or the error text.
struct OpenedStream {
    std::unique_ptr<audio::InputStream> stream;
    std::uint32_t sample_rate = 0;
};
std::expected<OpenedStream, std::string>
open_microphone_stream(audio::SampleSender sample_tx, audio::CaptureHost& host,
                       InputEndedCallback on_input_ended = {});

} // namespace quilm::recording
