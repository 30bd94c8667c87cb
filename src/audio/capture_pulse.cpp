// The capture service on PulseAudio: a threaded main loop per device connection, the
// server's default source at its own rate and channels, and a record stream in its own
// sample format (or one the server converts it to, see default_input_format) whose read
// callback hands every fragment to the data callback. Every wait for the server has a deadline: a
// server that is alive but does not answer (stopped, for one) fails the start with an error instead
// of holding it.
#include "audio/capture.hpp"
#include "audio/pulse_connection.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <string>

namespace quilm::audio {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The stream error for a PulseAudio error number, as the microphone reports it.
std::string stream_error_text(int error) {
    if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED)
        return std::string(kDeviceNotAvailable);
    if (error == PA_ERR_NOTSUPPORTED)
        return std::string(kStreamConfigNotSupported);
    return backend_error_text(pa_strerror(error));
}

// The server's name of a sample format in our byte order; PA_SAMPLE_INVALID for one the
// stream cannot carry.
pa_sample_format_t stream_sample_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::U8:
        return PA_SAMPLE_U8;
    case SampleFormat::I16:
        return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
        return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32NE;
    default:
        return PA_SAMPLE_INVALID;
    }
}

class PulseStream : public InputStream {
public:
    PulseStream(std::shared_ptr<Connection> connection, DataCallback data, ErrorCallback error)
        : connection_(std::move(connection)), data_(std::move(data)), error_(std::move(error)) {}

    ~PulseStream() override {
        {
            LoopLock lock(connection_->loop());
            release_stream(stream_);
        }
        // The loop thread stops (and is waited for) when the last user of the connection
        // goes; no callback of this stream can run from here on.
        connection_.reset();
        data_ = nullptr;
        error_ = nullptr;
    }

    // Connects the record stream corked; the server starts sending once it is uncorked.
    std::expected<void, std::string> connect(const char* source, const pa_sample_spec& spec,
                                             const pa_channel_map& map) {
        LoopLock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Quilm recording", &spec, &map);
        if (!stream_)
            return std::unexpected(stream_error_text(pa_context_errno(connection_->context())));
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        // Fragments of about 20 ms: the server's own default for record streams is about
        // two seconds, which would hold back (and at the stop lose) that much audio.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source, &attr, flags) < 0)
            return std::unexpected(stream_error_text(pa_context_errno(connection_->context())));
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        const bool answered = connection_->wait_for_answer([&] {
            state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!answered)
            return std::unexpected(connection_->no_answer_text("opening the stream"));
        if (state != PA_STREAM_READY)
            return std::unexpected(stream_error_text(pa_context_errno(connection_->context())));
        return {};
    }

    std::expected<void, std::string> start() override {
        LoopLock lock(connection_->loop());
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(std::string(kStreamDeviceGone));
        int success = 0;
        struct Done {
            pa_threaded_mainloop* loop;
            int* success;
        } done{connection_->loop(), &success};
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int ok, void* user) {
                auto* d = static_cast<Done*>(user);
                *d->success = ok;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &done);
        if (!op)
            return std::unexpected(backend_error_text(connection_->error_text()));
        if (!connection_->wait(op))
            return std::unexpected(connection_->no_answer_text("starting the stream"));
        if (!success) {
            if (pa_stream_get_state(stream_) != PA_STREAM_READY)
                return std::unexpected(std::string(kStreamDeviceGone));
            return std::unexpected(backend_error_text(connection_->error_text()));
        }
        running_ = true;
        return {};
    }

private:
    static void on_state(pa_stream* stream, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (self->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
            self->running_ = false;
            self->report(stream_error_text(pa_context_errno(pa_stream_get_context(stream))));
        }
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_read(pa_stream* stream, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            // A hole (no data, only a length) carries no samples and is skipped.
            if (data)
                self->deliver(std::span(static_cast<const std::byte*>(data), bytes));
            pa_stream_drop(stream);
        }
    }

    // The callbacks must not throw into the C library; an allocation failure drops the
    // block.
    void deliver(std::span<const std::byte> block) noexcept {
        try {
            data_(block);
        } catch (...) {
        }
    }
    void report(const std::string& text) noexcept {
        try {
            error_(text);
        } catch (...) {
        }
    }

    std::shared_ptr<Connection> connection_;
    DataCallback data_;
    ErrorCallback error_;
    pa_stream* stream_ = nullptr;
    bool running_ = false; // touched only with the loop lock held
};

class PulseDevice : public InputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string source, pa_sample_spec spec,
                pa_channel_map map)
        : connection_(std::move(connection)), source_(std::move(source)), spec_(spec), map_(map) {}

    // The source's own rate and channels, in the sample format the stream asks for: the
    // source's own when it is one of ours, otherwise one the server converts it to
    // without loss worth the name (24-bit and byte-swapped samples to 32-bit or float in
    // our byte order, A-law and µ-law to 16-bit), so every source the server offers
    // records.
    std::expected<InputFormat, std::string> default_input_format() override {
        InputFormat format;
        format.sample_rate = spec_.rate;
        format.channels = spec_.channels;
        switch (spec_.format) {
        case PA_SAMPLE_U8:
            format.sample_format = SampleFormat::U8;
            break;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
            format.sample_format = SampleFormat::I16;
            break;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            format.sample_format = SampleFormat::I32;
            break;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            format.sample_format = SampleFormat::F32;
            break;
        default: {
            const char* name = pa_sample_format_to_string(spec_.format);
            return std::unexpected(unsupported_format_text(upper(name ? name : "invalid")));
        }
        }
        return format;
    }

    std::expected<std::unique_ptr<InputStream>, std::string>
    open_input_stream(const InputFormat& format, DataCallback data, ErrorCallback error) override {
        pa_sample_spec spec = spec_;
        spec.format = stream_sample_format(format.sample_format);
        spec.rate = format.sample_rate;
        spec.channels = static_cast<std::uint8_t>(format.channels);
        if (!pa_sample_spec_valid(&spec))
            return std::unexpected(std::string(kStreamConfigNotSupported));
        auto stream = std::make_unique<PulseStream>(connection_, std::move(data), std::move(error));
        if (auto connected = stream->connect(source_.c_str(), spec, map_); !connected)
            return std::unexpected(connected.error());
        return stream;
    }

private:
    std::shared_ptr<Connection> connection_;
    std::string source_;
    pa_sample_spec spec_;
    pa_channel_map map_;
};

class PulseHost : public CaptureHost {
public:
    explicit PulseHost(std::chrono::milliseconds answer_limit) : answer_limit_(answer_limit) {}

    std::expected<std::unique_ptr<InputDevice>, std::string> default_input_device() override {
        auto opened = Connection::open(answer_limit_);
        if (!opened)
            return std::unexpected(opened.error());
        std::shared_ptr<Connection> connection = std::move(*opened);
        if (!connection)
            return nullptr;
        LoopLock lock(connection->loop());

        struct Query {
            pa_threaded_mainloop* loop;
            std::string source;
            bool found = false;
            pa_sample_spec spec{};
            pa_channel_map map{};
        } query{connection->loop(), {}, false, {}, {}};

        const bool server_answered = connection->wait(pa_context_get_server_info(
            connection->context(),
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* q = static_cast<Query*>(user);
                if (info && info->default_source_name)
                    q->source = info->default_source_name;
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &query));
        if (!server_answered)
            return std::unexpected(connection->no_answer_text("asking for the default source"));
        if (query.source.empty())
            return nullptr;

        const bool source_answered = connection->wait(pa_context_get_source_info_by_name(
            connection->context(), query.source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                if (eol == 0 && info && !q->found) {
                    q->found = true;
                    q->spec = info->sample_spec;
                    q->map = info->channel_map;
                }
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &query));
        if (!source_answered)
            return std::unexpected(connection->no_answer_text("asking for the default source"));
        if (!query.found)
            return nullptr;
        return std::make_unique<PulseDevice>(connection, query.source, query.spec, query.map);
    }

    bool sound_server_running() override {
        auto opened = Connection::open(answer_limit_);
        return !opened || *opened != nullptr;
    }

private:
    std::chrono::milliseconds answer_limit_;
};

} // namespace

std::shared_ptr<CaptureHost> make_platform_capture_host(std::chrono::milliseconds answer_limit) {
    return std::make_shared<PulseHost>(answer_limit);
}

} // namespace quilm::audio
