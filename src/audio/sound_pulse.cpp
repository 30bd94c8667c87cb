// A playback stream for one sound on PulseAudio. Its buffer holds the whole sound, and
// the server starts playing once it has all of it, so every sample has arrived before it
// is due and a busy machine cannot starve the stream. The sound is heard from the moment
// the server starts taking it, at its own rate, so its end is told then plus its length:
// the drain's answer comes only once the sink's whole latency has passed, up to two
// seconds later.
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
        pa_stream_set_started_callback(stream_, &PulseSoundStream::on_started, this);
        // The stream's buffer holds the whole sound, and playback starts once it does. The
        // server is not asked to adjust the latency: it would split the length between its
        // own buffer and the stream's, and the half written while the sound plays came late
        // on a busy machine, a gap in the sound as heard. Nor does the stream ask for a
        // latency shorter than a sink keeps ahead (two seconds at most): the sink could then
        // not mix the sound into what it has already prepared, and the sound would wait
        // behind it (up to two seconds on an idle virtual sink) instead of sounding at once.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(
            std::max<std::size_t>(sound.frames.size(), pa_usec_to_bytes(kSinkAhead, &spec)));
        attr.prebuf = static_cast<std::uint32_t>(
            std::max<std::size_t>(sound.frames.size(), sound.frame_bytes()));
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
            written_ += n;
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
        const pa_usec_t length = pa_bytes_to_usec(written_, pa_stream_get_sample_spec(stream_));
        pa_time_event* end = nullptr;
        bool stopped = false;
        bool heard = false;
        const bool answered = connection_->wait_for_answer([&] {
            stopped = interrupted();
            if (started_at_ && !end)
                end = pa_context_rttime_new(connection_->context(), started_at_ + length,
                                            &PulseSoundStream::on_end, connection_->loop());
            // The drain answers as soon as the sink has taken the sound, which may be before
            // or long after it was heard; it tells the end only of a sound never told started.
            heard = started_at_ ? pa_rtclock_now() >= started_at_ + length
                                : pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            return stopped || heard || !good();
        });
        if (end)
            pa_threaded_mainloop_get_api(connection_->loop())->time_free(end);
        if (!answered || stopped || heard)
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
    static void on_started(pa_stream*, void* self) {
        auto* stream = static_cast<PulseSoundStream*>(self);
        if (!stream->started_at_)
            stream->started_at_ = pa_rtclock_now();
        pa_threaded_mainloop_signal(stream->connection_->loop(), 0);
    }
    static void on_end(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // The most a sink keeps ahead of what is heard: PulseAudio's sinks hold two seconds
    // when no stream asks for less.
    static constexpr pa_usec_t kSinkAhead = 2'000'000;

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
    std::size_t written_ = 0;
    pa_usec_t started_at_ = 0; // when the server began to take the sound, on its clock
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
