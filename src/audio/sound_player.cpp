#include "audio/sound_player.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

namespace quilm::audio {

namespace {

constexpr const char* kTarget = "quilm_desktop_lib::audio";

std::uint32_t u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

} // namespace

std::expected<PcmSound, std::string> parse_wav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return std::unexpected("not a RIFF/WAVE file");
    PcmSound sound;
    bool have_format = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string_view id = b.substr(at, 4);
        const std::size_t size = u32(b, at + 4);
        const std::size_t body = at + 8;
        if (size > b.size() - body)
            return std::unexpected(fmt::format("the \"{}\" chunk runs past the end", id));
        if (id == "fmt ") {
            if (size < 16)
                return std::unexpected("the \"fmt \" chunk is too short");
            if (const auto tag = u16(b, body); tag != 1)
                return std::unexpected(fmt::format("format tag {} is not PCM", tag));
            sound.channels = u16(b, body + 2);
            sound.rate = u32(b, body + 4);
            sound.bits = u16(b, body + 14);
            if (sound.channels < 1 || sound.channels > 2 || sound.rate == 0 ||
                (sound.bits != 16 && sound.bits != 24))
                return std::unexpected(fmt::format("{} channels of {} bits at {} Hz",
                                                   sound.channels, sound.bits, sound.rate));
            have_format = true;
        } else if (id == "data") {
            if (!have_format)
                return std::unexpected("the \"data\" chunk comes before \"fmt \"");
            sound.frames = std::string(b.substr(body, size - size % sound.frame_bytes()));
            return sound;
        }
        at = body + size + size % 2;
    }
    return std::unexpected("no \"data\" chunk");
}

SoundPlayer::SoundPlayer(OpenSoundStream open) : open_(std::move(open)) {}

SoundPlayer::~SoundPlayer() {
    for (auto& [name, voice] : voices_) {
        {
            std::lock_guard lock(voice->mutex);
            voice->stopping = true;
            voice->interrupted = true;
            if (voice->stream)
                voice->stream->wake();
        }
        voice->wake.notify_one();
        order_changed_.notify_all();
        voice->thread.join();
        for (auto& asked : voice->waiting)
            asked.done(std::unexpected("Sound player stopped"));
    }
}

void SoundPlayer::play(const std::string& name, std::shared_ptr<const PcmSound> sound, Done done) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(order_mutex_);
        ticket = next_ticket_++;
        unstarted_.emplace(ticket, name);
    }
    Voice* voice = nullptr;
    {
        std::lock_guard lock(voices_mutex_);
        auto& slot = voices_[name];
        if (!slot) {
            slot = std::make_unique<Voice>();
            slot->name = name;
            slot->thread = std::thread([this, v = slot.get()] { run(*v); });
        }
        voice = slot.get();
    }
    {
        std::lock_guard lock(voice->mutex);
        voice->next = std::move(sound);
        voice->waiting.push_back({ticket, std::move(done)});
        voice->interrupted = true;
        if (voice->stream)
            voice->stream->wake();
    }
    voice->wake.notify_one();
    // A sound of this name waiting for its turn gives way to this play. The lock is taken
    // so that a waiter between its test and its wait does not miss the wake.
    { std::lock_guard lock(order_mutex_); }
    order_changed_.notify_all();
}

void SoundPlayer::started(std::vector<std::uint64_t>& tickets) {
    {
        std::lock_guard lock(order_mutex_);
        for (auto ticket : tickets)
            unstarted_.erase(ticket);
    }
    tickets.clear();
    order_changed_.notify_all();
}

std::expected<bool, std::string> SoundPlayer::play_through(Voice& voice, const PcmSound& sound,
                                                           std::vector<std::uint64_t>& tickets) {
    auto stream = open_(sound);
    if (!stream) {
        started(tickets);
        return std::unexpected(stream.error());
    }
    if (!tickets.empty()) {
        // The stream is open; the sound waits for the earlier ones to start, or for a newer
        // play of its own (which takes its place), or for the order's deadline.
        const std::uint64_t first = *std::min_element(tickets.begin(), tickets.end());
        std::unique_lock lock(order_mutex_);
        const bool turn = order_changed_.wait_for(lock, kOrderWait, [&] {
            return unstarted_.begin()->first >= first || voice.interrupted.load();
        });
        if (voice.interrupted.load() && unstarted_.begin()->first < first)
            return false;
        if (!turn) {
            std::vector<std::string> earlier;
            for (auto it = unstarted_.begin(); it != unstarted_.end() && it->first < first; ++it)
                earlier.push_back(it->second);
            core::log_warn(kTarget,
                           "[sound] {} waited {} ms for the sounds asked before it ({}) to start; "
                           "playing it now",
                           voice.name, kOrderWait.count(), fmt::join(earlier, ", "));
        }
    }
    {
        std::lock_guard lock(voice.mutex);
        voice.stream = stream->get();
    }
    auto outcome = [&]() -> std::expected<bool, std::string> {
        auto written = (*stream)->write(sound.frames);
        started(tickets);
        if (!written)
            return std::unexpected(written.error());
        auto drained = (*stream)->drain([&] { return voice.interrupted.load(); });
        if (drained && !*drained) {
            // The rest of the old sound is not heard once the new one starts.
            if (auto flushed = (*stream)->flush(); !flushed)
                return std::unexpected(flushed.error());
        }
        return drained;
    }();
    std::lock_guard lock(voice.mutex);
    voice.stream = nullptr;
    return outcome;
}

void SoundPlayer::run(Voice& voice) {
    // The plays this attempt answers: those that asked before it began, and those whose
    // sound a newer play restarted. A play that comes during an attempt waits for an
    // attempt of its own, so it is never answered with an older play's outcome.
    std::vector<Done> answering;
    // The tickets of the plays this attempt took that have not started yet.
    std::vector<std::uint64_t> tickets;
    auto answer = [&](const std::expected<void, std::string>& outcome) {
        for (auto& done : answering)
            done(outcome);
        answering.clear();
    };
    for (;;) {
        std::shared_ptr<const PcmSound> sound;
        {
            std::unique_lock lock(voice.mutex);
            voice.wake.wait(lock, [&] { return voice.next || voice.stopping; });
            if (voice.stopping) {
                lock.unlock();
                started(tickets);
                answer(std::unexpected("Sound player stopped"));
                return;
            }
            sound = std::move(voice.next);
            voice.next = nullptr;
            voice.interrupted = false;
            for (auto& asked : voice.waiting) {
                tickets.push_back(asked.ticket);
                answering.push_back(std::move(asked.done));
            }
            voice.waiting.clear();
        }
        auto outcome = play_through(voice, *sound, tickets);
        // Cut short by a newer play: the sound starts over, and these plays are answered
        // at the end of the restarted one.
        if (outcome && !*outcome)
            continue;
        answer(outcome ? std::expected<void, std::string>() : std::unexpected(outcome.error()));
    }
}

} // namespace quilm::audio
