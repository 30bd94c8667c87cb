// The audio capture service the microphone thread uses: the default input device, its own
// default format, and a capture stream that calls a data callback with each captured
// block of interleaved samples and an error callback with each stream error. One
// implementation per platform (capture_pulse.cpp) and a fake for tests (capture_fake.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quilm::audio {

// The sample formats a capture service can report. I8 to F64 except I64, U32 and U64 can
// be captured; those three (and anything a backend cannot name here) are refused.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The format's name in capitals: "I8", "U32", "F32".
std::string_view sample_format_name(SampleFormat format);

// Bytes of one sample of the format.
std::size_t sample_size(SampleFormat format);

// The device's default capture format, exactly as the service reports it.
struct InputFormat {
    SampleFormat sample_format = SampleFormat::F32;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// One captured block: interleaved samples in the stream's sample format, native byte
// order. Called on the service's own capture thread; it must not block.
using DataCallback = std::function<void(std::span<const std::byte> block)>;
// Called on the service's capture thread with the display text of a stream error: the
// stream has failed and delivers no more blocks (the input has ended).
using ErrorCallback = std::function<void(const std::string& error)>;

// Display texts of the service's errors.
inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeNotSupported =
    "The requested stream type is not supported by the device.";
inline constexpr std::string_view kStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kStreamDeviceGone =
    "the device associated with the stream is no longer available";
// "A backend-specific error has occurred: {}".
std::string backend_error_text(std::string_view description);
// "Unsupported sample format {}" with the format's name in capitals.
std::string unsupported_format_text(std::string_view format_name);

// An open capture stream. Destroying it closes it: the service stops, its capture thread
// is waited for, and afterwards no callback runs and both callbacks are released.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts the data callbacks; the service's error text on failure.
    virtual std::expected<void, std::string> start() = 0;
};

// A capture device. Streams opened on it outlive it.
class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The default capture format, or the service's error text. A service format that no
    // SampleFormat names fails here with unsupported_format_text and its own name.
    virtual std::expected<InputFormat, std::string> default_input_format() = 0;
    // Opens a stream in the given format (the default buffer size, no time-out).
    virtual std::expected<std::unique_ptr<InputStream>, std::string>
    open_input_stream(const InputFormat& format, DataCallback data, ErrorCallback error) = 0;
};

class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    // The system's default capture device, nullptr when there is none, or the service's
    // error text when it does not answer.
    virtual std::expected<std::unique_ptr<InputDevice>, std::string> default_input_device() = 0;
    // Whether a sound server is there at all (one that does not answer in time counts as
    // there): tells "no sound server" from "no input device" when default_input_device
    // finds none.
    virtual bool sound_server_running() { return true; }
};

// The host the microphone uses: PulseAudio unless a test installed another.
std::shared_ptr<CaptureHost> default_capture_host();
// Replaces the host that default_capture_host returns (tests install a fake); nullptr
// restores the platform's own.
void set_default_capture_host(std::shared_ptr<CaptureHost> host);

// How long the platform's host waits for each answer of the sound server (connecting,
// opening and starting a stream) before it gives up with an error: a local server answers
// in milliseconds, so only one that hangs meets it.
inline constexpr std::chrono::milliseconds kSoundServerAnswerLimit{5000};

// The platform's own host (PulseAudio on Linux).
std::shared_ptr<CaptureHost>
make_platform_capture_host(std::chrono::milliseconds answer_limit = kSoundServerAnswerLimit);

} // namespace quilm::audio
