// A playback stream for one sound on PulseAudio. Its buffer holds the whole sound, and
// the server starts playing once the buffer is full (or at the drain), so every sample
// has arrived before it is due and a busy machine cannot starve the stream.
#include "audio/pulse_connection.hpp"
#include "audio/sound_player.hpp"

#include <algorithm>

namespace quilm::audio {

namespace {

class PulseSoundStream : public SoundStream {
public:
    explicit PulseSoundStream(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    ~PulseSoundStream() override {
        {
            LoopLock lock(connection_->loop());
            release_stream(stream_);
        }
        connection_.reset();
    }

    std::expected<void, std::string> connect(const PcmSound& sound) {
        pa_sample_spec spec{};
        spec.format = sound.bits == 24 ? PA_SAMPLE_S24LE : PA_SAMPLE_S16LE;
        spec.rate = sound.rate;
        spec.channels = static_cast<std::uint8_t>(sound.channels);
        LoopLock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Quilm sound", &spec, nullptr);
        if (!stream_)
            return std::unexpected(connection_->error_text());
        pa_stream_set_state_callback(stream_, &PulseSoundStream::signal, connection_->loop());
        pa_stream_set_write_callback(stream_, &PulseSoundStream::signal_write, connection_->loop());
        // The stream's buffer is the whole sound, and playback starts once it holds it. The
        // server is not asked to adjust the latency: it would split the length between its
        // own buffer and the stream's, and the half written while the sound plays came late
        // on a busy machine, a gap in the sound as heard.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(
            std::max<std::size_t>(sound.frames.size(), pa_usec_to_bytes(20'000, &spec)));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr,
                                       nullptr) < 0)
            return std::unexpected(connection_->error_text());
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        if (!connection_->wait_for_answer([&] {
                state = pa_stream_get_state(stream_);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            }))
            return std::unexpected(connection_->no_answer_text("opening a playback stream"));
        if (state != PA_STREAM_READY)
            return std::unexpected(connection_->error_text());
        return {};
    }

    std::expected<void, std::string> write(std::string_view bytes) override {
        LoopLock lock(connection_->loop());
        while (!bytes.empty()) {
            std::size_t room = 0;
            if (!connection_->wait_for_answer([&] {
                    room = pa_stream_writable_size(stream_);
                    return room > 0 || !good();
                }))
                return std::unexpected(connection_->no_answer_text("playing a sound"));
            if (!good() || room == static_cast<std::size_t>(-1))
                return std::unexpected(connection_->error_text());
            const std::size_t n = std::min(room, bytes.size());
            if (pa_stream_write(stream_, bytes.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return std::unexpected(connection_->error_text());
            bytes.remove_prefix(n);
        }
        return {};
    }

    std::expected<void, std::string> flush() override {
        LoopLock lock(connection_->loop());
        return finish(pa_stream_flush(stream_, &PulseSoundStream::done, connection_->loop()),
                      "dropping a sound");
    }

    std::expected<bool, std::string> drain(const std::function<bool()>& interrupted) override {
        LoopLock lock(connection_->loop());
        pa_operation* op = pa_stream_drain(stream_, &PulseSoundStream::done, connection_->loop());
        if (!op)
            return std::unexpected(connection_->error_text());
        bool stopped = false;
        const bool answered = connection_->wait_for_answer([&] {
            stopped = interrupted();
            return stopped || pa_operation_get_state(op) != PA_OPERATION_RUNNING || !good();
        });
        if (!answered || stopped)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!answered)
            return std::unexpected(connection_->no_answer_text("playing a sound to its end"));
        if (!good())
            return std::unexpected(connection_->error_text());
        return !stopped;
    }

    void wake() override {
        LoopLock lock(connection_->loop());
        pa_threaded_mainloop_signal(connection_->loop(), 0);
    }

private:
    bool good() const { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

    std::expected<void, std::string> finish(pa_operation* op, std::string_view waiting_for) {
        // Called with the loop lock held: the operation is made and waited for under it.
        if (!op)
            return std::unexpected(connection_->error_text());
        if (!connection_->wait(op))
            return std::unexpected(connection_->no_answer_text(waiting_for));
        if (!good())
            return std::unexpected(connection_->error_text());
        return {};
    }

    static void signal(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void signal_write(pa_stream*, std::size_t, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void done(pa_stream*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
};

} // namespace

std::expected<std::unique_ptr<SoundStream>, std::string>
open_pulse_sound_stream(const PcmSound& sound, std::chrono::milliseconds answer_limit) {
    auto connection = Connection::open(answer_limit);
    if (!connection)
        return std::unexpected(connection.error());
    if (!*connection)
        return std::unexpected("No sound server available");
    auto stream = std::make_unique<PulseSoundStream>(std::move(*connection));
    if (auto connected = stream->connect(sound); !connected)
        return std::unexpected(connected.error());
    return stream;
}

} // namespace quilm::audio
