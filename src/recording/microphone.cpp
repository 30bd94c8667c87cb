#include "recording/microphone.hpp"

#include "audio/sample_convert.hpp"
#include "core/log.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace quilm::recording {

namespace {

constexpr std::string_view kTarget = "quilm_desktop_lib::recording";

// Runs on the service's capture thread: logs only; the stream stays open.
void input_stream_error_callback(const std::string& error) {
    core::log_error(kTarget, "[recording] input stream error: {}", error);
}

} // namespace

core::OrderedJson to_json(const MicrophoneInput& input) {
    core::OrderedJson j = core::OrderedJson::object();
    j["status"] = input.status;
    j["error"] = input.error ? core::OrderedJson(*input.error) : core::OrderedJson(nullptr);
    return j;
}

MicrophoneInput microphone_input(audio::CaptureHost& host) {
    auto device = host.default_input_device();
    if (!device)
        return {"sound-server-error", device.error()};
    if (*device)
        return {"available", std::nullopt};
    if (!host.sound_server_running())
        return {"no-sound-server", std::nullopt};
    return {"no-input-device", std::nullopt};
}

std::expected<OpenedStream, std::string> open_microphone_stream(audio::SampleSender sample_tx,
                                                                audio::CaptureHost& host,
                                                                InputEndedCallback on_input_ended) {
    auto found = host.default_input_device();
    if (!found)
        return std::unexpected(found.error());
    std::unique_ptr<audio::InputDevice> device = std::move(*found);
    if (!device)
        return std::unexpected(std::string("No default input device available"));
    auto format = device->default_input_format();
    if (!format)
        return std::unexpected(format.error());
    if (!audio::is_capturable(format->sample_format))
        return std::unexpected(
            audio::unsupported_format_text(audio::sample_format_name(format->sample_format)));

    // The data callback: one mono buffer per captured block, also an empty one. A send to
    // a chunker that is gone drops the buffer. It counts the samples heard, for the
    // error callback to tell how much of the recording there is when the input ends.
    auto heard = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto data = [tx = std::move(sample_tx), sample_format = format->sample_format,
                 channels = std::size_t{format->channels},
                 heard](std::span<const std::byte> block) {
        audio::SampleBuffer buffer = audio::block_to_mono(sample_format, block, channels);
        heard->fetch_add(buffer.size(), std::memory_order_relaxed);
        tx.send(std::move(buffer));
    };
    // A stream error ends the input: the stream delivers nothing more. It is logged, and
    // told once to whoever runs the recording, so the user learns that the rest of it was
    // not heard.
    auto error = [heard, rate = format->sample_rate, on_input_ended = std::move(on_input_ended),
                  told = false](const std::string& text) mutable {
        input_stream_error_callback(text);
        if (!on_input_ended || told)
            return;
        told = true;
        const double seconds =
            rate ? static_cast<double>(heard->load(std::memory_order_relaxed)) / rate : 0.0;
        on_input_ended(seconds, text);
    };
    auto stream = device->open_input_stream(*format, std::move(data), std::move(error));
    device.reset();
    if (!stream)
        return std::unexpected(stream.error());
    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return std::unexpected(started.error());
    }
    return OpenedStream{std::move(*stream), format->sample_rate};
}

void microphone_thread_main(audio::SampleSender sample_tx, ReplySender reply_tx,
                            StopReceiver stop_rx, std::shared_ptr<audio::CaptureHost> host,
                            InputEndedCallback on_input_ended) {
    auto opened = open_microphone_stream(sample_tx, *host, std::move(on_input_ended));
    if (!opened) {
        reply_tx.send(std::unexpected(opened.error()));
        return;
    }
    reply_tx.send(opened->sample_rate);
    // A stop signal and a released stop_tx both end the capture.
    stop_rx.recv();
    opened->stream.reset();
    sample_tx.send(std::nullopt);
}

std::expected<MicrophoneHandle, std::string> start_microphone(audio::SampleSender sample_tx,
                                                              InputEndedCallback on_input_ended) {
    return start_microphone(std::move(sample_tx), audio::default_capture_host(),
                            std::move(on_input_ended));
}

std::expected<MicrophoneHandle, std::string>
start_microphone(audio::SampleSender sample_tx, std::shared_ptr<audio::CaptureHost> host,
                 InputEndedCallback on_input_ended) {
    auto [stop_tx, stop_rx] = core::make_channel<StopSignal>();
    auto [reply_tx, reply_rx] = core::make_channel<MicrophoneReply>();
    core::JoinHandle<void> thread;
    try {
        // The channel ends are moved into the body's parameters, so they are released
        // when the thread ends rather than when its join handle goes.
        thread = core::start_thread([sample = std::move(sample_tx), reply = std::move(reply_tx),
                                     stop = std::move(stop_rx), host = std::move(host),
                                     ended = std::move(on_input_ended)]() mutable {
            microphone_thread_main(std::move(sample), std::move(reply), std::move(stop),
                                   std::move(host), std::move(ended));
        });
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }

    auto reply = reply_rx.recv();
    reply_rx.release();
    if (!reply) {
        thread.detach();
        return std::unexpected(std::string("Microphone thread exited unexpectedly"));
    }
    if (!*reply) {
        (void)thread.join();
        return std::unexpected(reply->error());
    }
    return MicrophoneHandle{std::move(stop_tx), std::move(thread), **reply};
}

void stop_microphone(StopSender stop_tx, core::JoinHandle<void> microphone_thread) {
    stop_tx.send(StopSignal{});
    if (microphone_thread.joinable() && !microphone_thread.join())
        core::log_error(kTarget, "[recording] capture thread panicked");
    stop_tx.release();
}

} // namespace quilm::recording
