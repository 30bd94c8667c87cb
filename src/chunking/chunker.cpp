/*
 * Cuts a stream of mono float samples into chunks that end in a quiet moment, and writes each
 * chunk as a numbered WAV file whose outcome is sent on a channel. Chunker buffers what it is
 * pushed and, about once per second of audio, asks search_split for the quietest 0.3 s window
 * between the minimum cut and the maximum chunk length, cutting there when it is quiet enough or
 * when the buffer has reached the maximum. Frame energies are cached across tries and shifted when
 * a cut removes whole frames. chunker_loop drives a Chunker until the sample channel ends, then
 * flushes the rest with finish.
 */
#include "chunking/chunker.hpp"

#include "chunking/wav.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quilm::chunking {

namespace {

constexpr std::string_view kTarget = "quilm_desktop_lib::recording";
// The quiet moment looked for: 15 frames of 20 ms, 0.3 s, about a pause between words.
constexpr std::uint64_t kWindowFrames = 15;
// The window's frame count as a double, so that the best window's sum becomes a mean square per
// frame.
constexpr double kWindowLength = 15.0;
// A window is quiet enough when its mean square is below 4e-6 (about -54 dBFS, a silent
// room on a common microphone) or below 4 % (-14 dB) of the searched stretch's mean.
constexpr double kQuietThreshold = 4e-6;
constexpr double kQuietFactor = 0.04;
// The cut falls on the quiet window's middle frame.
constexpr std::uint64_t kWindowMiddle = kWindowFrames / 2;

double frame_energy(const float* frame, std::uint32_t frame_len) {
    double sum = 0.0;
    for (std::uint32_t i = 0; i < frame_len; ++i) {
        const double x = static_cast<double>(frame[i]);
        sum += x * x;
    }
    return sum / static_cast<double>(frame_len);
}

// The search shared by find_split_point and Chunker: `energies(S, E)` yields the E - S
// frame energies of frames S to E of the buffer.
template <class Energies>
std::optional<std::uint64_t> search_split(std::uint64_t len, std::uint32_t sample_rate,
                                          const SplitConfig& config, Energies&& energies) {
    // Energies are measured per 20 ms frame; a rate below 50 Hz gives frames of 0 samples, and
    // then no split is ever found.
    const std::uint32_t f = frame_length(sample_rate);
    if (f == 0)
        return std::nullopt;
    if (len < seconds_to_samples(config.min_buffer_secs, sample_rate))
        return std::nullopt;
    const std::uint64_t max = seconds_to_samples(config.max_chunk_secs, sample_rate);
    // The search runs from the minimum cut to the maximum chunk length, or to the buffer's end if
    // that comes first, counted in whole frames; e.g. at 16000 Hz (f = 320) with a minimum cut of
    // 2 s, start is frame 100.
    const std::uint64_t end = std::min(max, len) / f;
    const std::uint64_t start = seconds_to_samples(config.min_cut_secs, sample_rate) / f;
    // With no room for one full window there is nothing to measure: a buffer already at the
    // maximum is cut hard at exactly `max` samples, which need not be a whole number of frames.
    if (end < start + kWindowFrames) {
        if (len >= max)
            return max;
        return std::nullopt;
    }
    const double* e = energies(start, end);
    const std::uint64_t n = end - start;

    double window = 0.0;
    for (std::uint64_t j = 0; j < kWindowFrames; ++j)
        window += e[j];
    double best_sum = window;
    std::uint64_t best = 0;
    // Sliding sum: each step adds the frame entering the window and drops the one leaving it. The
    // strict < keeps the earliest window when several are equally quiet.
    for (std::uint64_t k = 1; k + kWindowFrames <= n; ++k) {
        window = window + (e[k + kWindowFrames - 1] - e[k - 1]);
        if (window < best_sum) {
            best_sum = window;
            best = k;
        }
    }
    const double quietest = best_sum / kWindowLength;
    double total = 0.0;
    for (std::uint64_t j = 0; j < n; ++j)
        total += e[j];
    const double mean = total / static_cast<double>(n);

    // A buffer at the maximum length takes the quietest window found even if it is loud, so no
    // chunk grows past the maximum.
    const bool accept =
        quietest <= kQuietThreshold || len >= max || quietest <= mean * kQuietFactor;
    if (!accept)
        return std::nullopt;
    // Converts back to a sample index from the buffer's start; e.g. start 100, best 3 and f 320
    // give (100 + 3 + 7) * 320 = 35200, always a whole number of frames.
    return (start + best + kWindowMiddle) * f;
}

} // namespace

std::uint64_t seconds_to_samples(float secs, std::uint32_t sample_rate) {
    const float product = secs * static_cast<float>(sample_rate);
    // The negated test also sends NaN, zero and negative products to 0.
    if (!(product > 0.0f))
        return 0;
    // Products at or above 2^64 saturate instead of overflowing the conversion; others are
    // truncated toward zero.
    if (product >= 18446744073709551616.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

std::uint32_t frame_length(std::uint32_t sample_rate) {
    // Samples in 20 ms: e.g. 44100 Hz gives 882000 / 1000 = 882.
    const std::uint32_t product = sample_rate * 20u;
    if (product < 1000u)
        return 0;
    return product / 1000u;
}

std::vector<double> frame_energies(std::span<const float> samples, std::uint32_t frame_len,
                                   std::uint64_t first_frame, std::uint64_t last_frame) {
    std::vector<double> out;
    // The caller must make sure `samples` holds at least last_frame * frame_len samples; nothing
    // here checks it.
    if (frame_len == 0 || last_frame <= first_frame)
        return out;
    out.reserve(last_frame - first_frame);
    for (std::uint64_t frame = first_frame; frame < last_frame; ++frame)
        out.push_back(frame_energy(samples.data() + frame * frame_len, frame_len));
    return out;
}

std::optional<std::uint64_t> find_split_point(std::span<const float> samples,
                                              std::uint32_t sample_rate,
                                              const SplitConfig& config) {
    // Declared outside the lambda so the pointer it returns stays valid for the whole search.
    std::vector<double> energies;
    return search_split(
        samples.size(), sample_rate, config, [&](std::uint64_t start, std::uint64_t end) {
            energies = frame_energies(samples, frame_length(sample_rate), start, end);
            return energies.data();
        });
}

std::string chunk_file_name(std::string_view id, std::size_t index) {
    // The index is zero-padded to four digits, e.g. id "abc" and index 7 give "abc-0007.wav".
    return fmt::format("{}-{:04}.wav", id, index);
}

Chunker::Chunker(std::uint32_t sample_rate, ChunkWriter writer)
    : sample_rate_(sample_rate), writer_(std::move(writer)) {}

void Chunker::push(std::span<const float> samples) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    since_last_try_ += samples.size();
    // The search runs only after at least sample_rate_ samples (one second) arrived since the last
    // try, not at every push.
    if (since_last_try_ < sample_rate_)
        return;
    // Several chunks may come out of one push when the buffer holds more than one quiet cut.
    while (auto p = split_point())
        cut(*p);
    since_last_try_ = 0;
}

void Chunker::finish() {
    const std::uint64_t limit = seconds_to_samples(kFlushLimitSecs, sample_rate_);
    while (buffer_.size() > limit) {
        // With no quiet cut found the buffer is cut hard at the flush limit, so whatever finish
        // leaves for the last chunk is at most that long.
        const std::uint64_t p = split_point().value_or(limit);
        // A limit of 0 (sample rate 0) would cut nothing and never end: the rest goes
        // out as one chunk below.
        if (p == 0)
            break;
        cut(p);
    }
    if (!buffer_.empty())
        cut(buffer_.size());
}

// find_split_point with the frame energies kept between tries. A frame's energy depends
// only on its samples, which never change while they stay in the buffer, and a quiet cut
// removes whole frames, so each frame is measured once instead of at every try.
std::optional<std::uint64_t> Chunker::split_point() {
    const std::uint32_t f = frame_length(sample_rate_);
    return search_split(buffer_.size(), sample_rate_, kSplitConfig,
                        [&](std::uint64_t start, std::uint64_t end) {
                            // The cache holds the frames known_from_ to known_to_, counted from
                            // the buffer's start. A search starting outside that range begins a
                            // fresh range at `start`.
                            if (start < known_from_ || start > known_to_)
                                known_from_ = known_to_ = start;
                            if (energies_.size() < end)
                                energies_.resize(end);
                            // Only frames past known_to_ are measured; those before it keep the
                            // values from earlier tries.
                            for (std::uint64_t frame = known_to_; frame < end; ++frame)
                                energies_[frame] = frame_energy(buffer_.data() + frame * f, f);
                            known_to_ = std::max(known_to_, end);
                            return energies_.data() + start;
                        });
}

void Chunker::cut(std::uint64_t count) {
    writer_(std::span<const float>(buffer_.data(), count));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));

    const std::uint32_t f = frame_length(sample_rate_);
    const std::uint64_t frames = f == 0 ? 0 : count / f;
    // A cut that does not end on a frame boundary (the hard cut at `max`), or one that removes
    // every cached frame, shifts the frame grid, so the cache is dropped rather than realigned.
    if (f == 0 || count % f != 0 || known_to_ <= frames) {
        energies_.clear();
        known_from_ = known_to_ = 0;
        return;
    }
    energies_.erase(energies_.begin(), energies_.begin() + static_cast<std::ptrdiff_t>(frames));
    // Shifts the cached range left by the removed frames, so indexes count from the new buffer
    // start again.
    known_from_ = known_from_ > frames ? known_from_ - frames : 0;
    known_to_ -= frames;
}

void write_chunk(ChunkerContext& context, std::span<const float> samples) {
    // Once cancelled, no chunk is written or sent and the counter stays where it was.
    if (context.cancelled->load())
        return;
    const std::size_t index = context.chunk_counter;
    const std::string name = chunk_file_name(context.id, index);
    std::filesystem::path path = context.recorder->path / name;
    const std::string bytes = encode_wav_pcm16(samples, context.sample_rate);
    const double seconds = context.sample_rate == 0 ? 0.0
                                                    : static_cast<double>(samples.size()) /
                                                          static_cast<double>(context.sample_rate);
    // The counter advances even when the write fails, so the next chunk never reuses this index.
    ++context.chunk_counter;
    if (auto written = core::write_new_file_at(context.recorder->fd.get(), name, bytes); !written) {
        core::log_error(kTarget, "[recording] cannot write chunk {}: {}", index, written.error());
        // Sent on so the chunk counts as failed rather than vanishing from the result.
        context.chunk_tx.send(ChunkMessage{
            index, std::move(path),
            fmt::format("cannot write chunk {}: {}", index, written.error()), seconds});
        return;
    }
    context.chunk_tx.send(ChunkMessage{index, std::move(path), std::nullopt, seconds});
}

void chunker_loop(audio::SampleReceiver sample_rx, ChunkSender chunk_tx, std::uint32_t sample_rate,
                  std::shared_ptr<const audio::RecorderFolder> recorder, std::string id,
                  CancelFlag cancelled) {
    ChunkerContext context{std::move(cancelled), std::move(recorder), std::move(id), 0,
                           sample_rate,          std::move(chunk_tx)};
    Chunker chunker(sample_rate,
                    [&](std::span<const float> piece) { write_chunk(context, piece); });
    while (auto message = sample_rx.recv()) {
        // An empty message ends the recording; finish below still writes what is buffered.
        if (!*message)
            break;
        chunker.push(**message);
    }
    chunker.finish();
    if (context.cancelled->load())
        core::log_info(kTarget, "[recording] {} cancelled; dropped {} chunk(s)", context.id,
                       context.chunk_counter);
    else
        core::log_info(kTarget, "[recording] {} cut into {} chunk(s)", context.id,
                       context.chunk_counter);
}

void chunker_thread_main(audio::SampleReceiver sample_rx, ChunkSender chunk_tx,
                         std::shared_ptr<const audio::RecorderFolder> recorder, std::string id,
                         CancelFlag cancelled, std::uint32_t sample_rate) {
    // Only reorders the arguments for chunker_loop, which takes the sample rate third.
    chunker_loop(std::move(sample_rx), std::move(chunk_tx), sample_rate, std::move(recorder),
                 std::move(id), std::move(cancelled));
}

} // namespace quilm::chunking
