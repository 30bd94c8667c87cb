// The dictation sounds played on the sound server by the program itself, each from its
// first sample to its last. A stream of the web view's media player starts late and drops
// the samples that were due before it ran, so short sounds came out cut or not at all;
// here the whole sound is handed to the server before its playback starts, so neither a
// late start nor a busy machine can cut it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quilm::audio {

// The samples of a PCM WAV file: interleaved little-endian frames of 16 or 24 bits.
struct PcmSound {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::string frames;

    std::size_t frame_bytes() const { return static_cast<std::size_t>(channels) * bits / 8; }
};

// A RIFF/WAVE file with format tag 1 (PCM), 16 or 24 bits and 1 or 2 channels; chunks
// other than "fmt " and "data" are skipped. The error names what is wrong.
std::expected<PcmSound, std::string> parse_wav(std::string_view bytes);

// One playback stream of the sound server in the sound's format, whose buffer holds the
// whole sound.
class SoundStream {
public:
    virtual ~SoundStream() = default;
    // Hands the bytes to the server.
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    // Drops what was written and not yet heard.
    virtual std::expected<void, std::string> flush() = 0;
    // Returns true once everything written has been heard, false as soon as `interrupted`
    // holds; it is tested again whenever `wake` is called.
    virtual std::expected<bool, std::string> drain(const std::function<bool()>& interrupted) = 0;
    // Callable from any thread while the stream exists.
    virtual void wake() = 0;
};

using OpenSoundStream =
    std::function<std::expected<std::unique_ptr<SoundStream>, std::string>(const PcmSound&)>;

// A stream on the server named by the environment; every wait for the server ends after
// `answer_limit` with an error.
std::expected<std::unique_ptr<SoundStream>, std::string>
open_pulse_sound_stream(const PcmSound& sound, std::chrono::milliseconds answer_limit);

// Plays sounds by name, each name on a thread of its own, so one sound never overlaps
// itself while different ones may sound together. Sounds start in the order they were
// asked for: each stream is opened at once, but a sound is handed to the server only once
// every sound asked for before it has been (or has failed), so a later sound whose stream
// happened to open first never sounds before an earlier one (the stop before the paste).
class SoundPlayer {
public:
    // The outcome of one play: nothing once the sound was heard to its end, or the error.
    using Done = std::function<void(std::expected<void, std::string>)>;

    explicit SoundPlayer(OpenSoundStream open);
    // Stops every sound; plays still waiting are answered with "Sound player stopped".
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Plays the sound from its first frame. A sound of that name still playing starts
    // over from its beginning, and every play waiting on it is answered, with this one,
    // at the end of the restarted sound. Each play is answered with the outcome of a try
    // that began after it asked: a failing try answers only the plays that asked before
    // it. `done` runs on the sound's thread.
    void play(const std::string& name, std::shared_ptr<const PcmSound> sound, Done done);

    // The longest a sound waits for the sounds asked for before it to start; a sound that
    // gives up logs which ones it waited for.
    static constexpr std::chrono::milliseconds kOrderWait{1000};

private:
    struct Asked {
        std::uint64_t ticket = 0; // the place of the play in the order of all plays
        Done done;
    };
    struct Voice {
        std::string name;
        std::mutex mutex;
        std::condition_variable wake;
        std::shared_ptr<const PcmSound> next; // set by play, taken by the thread
        std::vector<Asked> waiting;
        bool stopping = false;
        SoundStream* stream = nullptr;        // the one playing, for play to wake
        std::atomic<bool> interrupted{false}; // a newer play or the end of the player
        std::thread thread;
    };
    void run(Voice& voice);
    // Plays the sound from its start once the plays asked for before `first` started; false
    // when a newer play (or the end) interrupted it. `tickets` leave the order once the
    // sound was handed to the server or failed.
    std::expected<bool, std::string> play_through(Voice& voice, const PcmSound& sound,
                                                  std::vector<std::uint64_t>& tickets);
    void started(std::vector<std::uint64_t>& tickets);

    OpenSoundStream open_;
    std::mutex order_mutex_;
    std::condition_variable order_changed_;
    std::uint64_t next_ticket_ = 0;
    std::map<std::uint64_t, std::string> unstarted_; // plays not yet handed to the server, by name
    std::mutex voices_mutex_;
    std::map<std::string, std::unique_ptr<Voice>> voices_;
};

} // namespace quilm::audio
