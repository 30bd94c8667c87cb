// The chunker of one recording: it collects the microphone's mono samples, cuts them at
// quiet moments between 20 and 45 seconds into its buffer, writes each piece as a WAV
// chunk file "{id}-{index:04}.wav" in the recorder folder and sends the chunk on the
// chunk channel, in index order.
#pragma once

#include "audio/recorder_folder.hpp"
#include "audio/sample_channel.hpp"
#include "core/channel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::chunking {

// One recording's cancel flag: false at the start, only ever set to true. Once set, no
// further chunk file is written.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One message on the chunk channel. `path` is the full path of the chunk's WAV file, through
// the recordings folder's descriptor (the folder the recording holds). When
// the file could not be written, `write_error` holds the reason and no file exists: the
// chunk worker counts the index as a failed chunk (with that text as its message) instead
// of transcribing it.
struct ChunkMessage {
    std::size_t index = 0;
    std::filesystem::path path;
    std::optional<std::string> write_error;
    double seconds = 0.0; // the chunk's length of audio
};

using ChunkSender = core::Sender<ChunkMessage>;
using ChunkReceiver = core::Receiver<ChunkMessage>;

// The splitting parameters, in seconds.
struct SplitConfig {
    float min_buffer_secs = 30.0f; // no cut is looked for in a shorter buffer
    float min_cut_secs = 20.0f;    // the quiet search starts this far into the buffer
    float max_chunk_secs = 45.0f;  // it ends here; a buffer this long is cut anyway
};

inline constexpr SplitConfig kSplitConfig{};
// The end-of-recording flush cuts a buffer longer than this many seconds.
inline constexpr float kFlushLimitSecs = 45.0f;

// Seconds to samples: secs times rate in 32-bit floats, truncated toward zero, saturating
// (negative or NaN gives 0).
std::uint64_t seconds_to_samples(float secs, std::uint32_t sample_rate);

// The frame length: 20 ms of samples (0 below 50 Hz, where no quiet cut is ever found).
std::uint32_t frame_length(std::uint32_t sample_rate);

// Mean square of each frame in [first_frame, last_frame).
std::vector<double> frame_energies(std::span<const float> samples, std::uint32_t frame_len,
                                   std::uint64_t first_frame, std::uint64_t last_frame);

// Where to cut the buffer: the first sample of the middle frame of the quietest 300 ms
// window between min_cut_secs and max_chunk_secs, when that window is quiet (absolutely,
// or against the range's mean) or the buffer is at least max_chunk_secs long; else none.
std::optional<std::uint64_t> find_split_point(std::span<const float> samples,
                                              std::uint32_t sample_rate,
                                              const SplitConfig& config = kSplitConfig);

// "{id}-{index:04}.wav".
std::string chunk_file_name(std::string_view id, std::size_t index);

// Where the chunker's pieces go. `write` gets the next piece of the recording in order.
using ChunkWriter = std::function<void(std::span<const float> samples)>;

// The cutting state of one recording, without threads or files: push appends audio and
// cuts where a cut is due, finish flushes the rest. Each cut piece goes to the writer.
class Chunker {
public:
    Chunker(std::uint32_t sample_rate, ChunkWriter writer);

    void push(std::span<const float> samples);
    void finish();

    std::size_t buffered() const { return buffer_.size(); }

private:
    std::optional<std::uint64_t> split_point();
    void cut(std::uint64_t count);

    std::uint32_t sample_rate_;
    ChunkWriter writer_;
    std::vector<float> buffer_;
    std::uint64_t since_last_try_ = 0;
    // Frame energies of the buffer, kept between tries: energies_[i] belongs to frame i of
    // the buffer and is known for frames [known_from_, known_to_).
    std::vector<double> energies_;
    std::uint64_t known_from_ = 0;
    std::uint64_t known_to_ = 0;
};

// What the chunker of one recording writes into and reports on.
struct ChunkerContext {
    CancelFlag cancelled;
    std::shared_ptr<const audio::RecorderFolder> recorder;
    std::string id;
    std::size_t chunk_counter = 0;
    std::uint32_t sample_rate = 0;
    ChunkSender chunk_tx;
};

// Writes the samples as the next chunk file and sends its message; nothing when the
// cancel flag is set. A failed write is logged and sent on with its error text. The
// counter grows by one for every chunk cut while the flag is clear.
void write_chunk(ChunkerContext& context, std::span<const float> samples);

// Runs one recording's chunking to its end marker (or a disconnected sample channel),
// flushes, logs the closing line and releases both channel ends.
void chunker_loop(audio::SampleReceiver sample_rx, ChunkSender chunk_tx, std::uint32_t sample_rate,
                  std::shared_ptr<const audio::RecorderFolder> recorder, std::string id,
                  CancelFlag cancelled);

// The chunker thread's body, started detached by the recording.
void chunker_thread_main(audio::SampleReceiver sample_rx, ChunkSender chunk_tx,
                         std::shared_ptr<const audio::RecorderFolder> recorder, std::string id,
                         CancelFlag cancelled, std::uint32_t sample_rate);

} // namespace quilm::chunking
