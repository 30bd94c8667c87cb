// GCC 12 reports a false maybe-uninitialized inside Receiver<optional<vector>>::recv at -O3.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "chunking/chunker.hpp"
#include "chunking/wav.hpp"
#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <unistd.h>

namespace quilm::chunking {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sample rate for most cases; 480-sample blocks are 30 ms at this rate.
constexpr std::uint32_t kRate = 16000;

// Loud audio whose frame energies are exact in binary (every square is 0.25), so window
// sums compare exactly; silence is all zeros.
std::vector<float> loud(double secs, std::uint32_t rate = kRate) {
    // The length truncates secs * rate; callers pass durations whose product is whole.
    std::vector<float> v(static_cast<std::size_t>(secs * rate));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (i / 8) % 2 ? 0.5f : -0.5f;
    return v;
}

// No bounds check: [from, from + secs) must lie inside v.
void silence_at(std::vector<float>& v, double from, double secs, std::uint32_t rate = kRate) {
    const auto first = static_cast<std::size_t>(from * rate);
    const auto n = static_cast<std::size_t>(secs * rate);
    std::fill(v.begin() + first, v.begin() + first + n, 0.0f);
}

std::uint64_t samples_at(double secs, std::uint32_t rate = kRate) {
    // Rounds rather than truncates, so 20.14 s at 16000 Hz is 322240 even if the product lands a
    // hair below.
    return static_cast<std::uint64_t>(std::llround(secs * rate));
}

// The chunker's pieces, in order.
struct Pieces {
    std::vector<std::vector<float>> pieces;
    // Copies each span into its own vector, so pieces can be checked after the chunker is gone;
    // the lambda holds `this`, so the Pieces must outlive the chunker's use of it.
    ChunkWriter writer() {
        return [this](std::span<const float> s) { pieces.emplace_back(s.begin(), s.end()); };
    }
    std::vector<std::size_t> sizes() const {
        std::vector<std::size_t> out;
        for (const auto& p : pieces)
            out.push_back(p.size());
        return out;
    }
};

// Feeds the samples in capture-sized blocks, then flushes.
Pieces chunk(const std::vector<float>& samples, std::uint32_t rate = kRate,
             std::size_t block = 480) {
    Pieces out;
    Chunker chunker(rate, out.writer());
    for (std::size_t at = 0; at < samples.size(); at += block)
        chunker.push(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
    chunker.finish();
    return out;
}

TEST(Chunker, DerivedQuantities) {
    // The expectations fit rate / 50 in integer division: 11025 gives 220, and 49 gives no frame
    // at all.
    EXPECT_EQ(frame_length(48000), 960u);
    EXPECT_EQ(frame_length(16000), 320u);
    EXPECT_EQ(frame_length(11025), 220u);
    EXPECT_EQ(frame_length(49), 0u);
    EXPECT_EQ(frame_length(0), 0u);
    // 45 * 48000 = 2,160,000; negative and NaN inputs clamp to 0, and infinity saturates to the
    // largest value.
    EXPECT_EQ(seconds_to_samples(45.0f, 48000), 2'160'000u);
    EXPECT_EQ(seconds_to_samples(0.1f, 10), 1u);
    EXPECT_EQ(seconds_to_samples(-1.0f, 48000), 0u);
    EXPECT_EQ(seconds_to_samples(std::nanf(""), 48000), 0u);
    EXPECT_EQ(seconds_to_samples(std::numeric_limits<float>::infinity(), 1),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(Chunker, FrameEnergiesAreMeanSquares) {
    const std::vector<float> s{1, 1, 0.5f, -0.5f, 0, 2};
    // With 2-sample frames: (1,1) has mean square 1, (0.5,-0.5) 0.25, (0,2) 2; the second call
    // takes one frame starting at frame 1.
    EXPECT_THAT(frame_energies(s, 2, 0, 3), ElementsAre(1.0, 0.25, 2.0));
    EXPECT_THAT(frame_energies(s, 2, 1, 2), ElementsAre(0.25));
}

TEST(Chunker, SplitPoints) {
    auto tone45 = loud(45);
    auto speech35 = loud(35);
    silence_at(speech35, 25, 2);
    auto two_gaps = loud(35);
    silence_at(two_gaps, 22, 1);
    silence_at(two_gaps, 28, 1);
    auto dip = loud(32);
    // 300 ms at a tenth of the amplitude: 1% of the energy, below 4% of the mean.
    for (auto i = samples_at(26); i < samples_at(26.3); ++i)
        dip[i] *= 0.1f;

    struct Case {
        const char* what;
        std::vector<float> samples;
        std::optional<std::uint64_t> want;
    };
    // Each expected cut lies 0.14 s after a quiet region begins: 25 gives 25.14, 22 gives 22.14,
    // 26 gives 26.14; buffers shorter than 45 s with no quiet region give no cut.
    const Case cases[] = {
        {"under 30 s", std::vector<float>(samples_at(29.99), 0.0f), std::nullopt},
        {"30 s of a tone", loud(30), std::nullopt},
        {"44.99 s of a tone", loud(44.99), std::nullopt},
        {"45 s of a tone: forced at the first window", tone45, samples_at(20.14)},
        {"silence from 25 s", speech35, samples_at(25.14)},
        {"two equal gaps: the earlier wins", two_gaps, samples_at(22.14)},
        {"a dip to 1% of the energy", dip, samples_at(26.14)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_split_point(c.samples, kRate), c.want) << c.what;
    // Below 50 Hz frame_length is 0, so no window exists to search.
    EXPECT_EQ(find_split_point(speech35, 40), std::nullopt) << "below 50 Hz";
    EXPECT_EQ(find_split_point(speech35, 0), std::nullopt) << "rate 0";
}

TEST(Chunker, TenSecondsGiveOneChunkAtTheEnd) {
    const auto samples = loud(10);
    auto out = chunk(samples);
    ASSERT_EQ(out.pieces.size(), 1u);
    // The piece equals the input, so nothing is cut, dropped or reordered.
    EXPECT_EQ(out.pieces[0], samples);
}

TEST(Chunker, SixtySecondToneIsForcedOnceThenFlushed) {
    for (std::uint32_t rate : {16000u, 48000u}) {
        // Blocks are 10 ms at either rate.
        auto out = chunk(loud(60, rate), rate, rate / 100);
        ASSERT_EQ(out.pieces.size(), 2u) << rate;
        EXPECT_GE(out.pieces[0].size(), samples_at(20.14, rate)) << rate;
        EXPECT_LE(out.pieces[0].size(), samples_at(44.84, rate)) << rate;
        // The two pieces add up to the input, so no sample is lost or duplicated at the cut.
        EXPECT_EQ(out.pieces[0].size() + out.pieces[1].size(), samples_at(60, rate)) << rate;
    }
}

TEST(Chunker, FlushCutsOnlyAboveTheLimit) {
    // The last try sees 44.5 s (no cut); the rest arrives in less than a second, so the
    // flush meets a buffer of exactly 45 s, or one sample more.
    for (std::uint64_t extra : {0u, 1u}) {
        auto samples = loud(45);
        // Appends one loud sample when extra is 1.
        samples.resize(samples.size() + extra, 0.5f);
        Pieces out;
        Chunker chunker(kRate, out.writer());
        chunker.push(std::span(samples).first(samples_at(44.5)));
        chunker.push(std::span(samples).subspan(samples_at(44.5)));
        // Neither push cuts anything, so only finish() decides.
        EXPECT_TRUE(out.pieces.empty());
        chunker.finish();
        // At exactly 45 s the flush keeps one piece; one sample more forces the cut at 20.14 s.
        if (extra == 0)
            EXPECT_EQ(out.sizes(), std::vector<std::size_t>{samples.size()});
        else
            EXPECT_EQ(out.sizes(), (std::vector<std::size_t>{samples_at(20.14),
                                                             samples.size() - samples_at(20.14)}));
    }
}

TEST(Chunker, SilenceAtTwentyFiveSecondsIsCutAtTheFirstTry) {
    auto samples = loud(35);
    silence_at(samples, 25, 2);
    Pieces out;
    Chunker chunker(kRate, out.writer());
    chunker.push(std::span(samples).first(samples_at(30)));
    // The cut happens during the push, before finish().
    EXPECT_EQ(out.sizes(), std::vector<std::size_t>{samples_at(25.14)});
    chunker.push(std::span(samples).subspan(samples_at(30)));
    chunker.finish();
    // The remainder is 35 - 25.14 = 9.86 s, flushed as one piece.
    EXPECT_EQ(out.sizes(), (std::vector<std::size_t>{samples_at(25.14), samples_at(9.86)}));
}

TEST(Chunker, RatesWithoutQuietCutsStillEnd) {
    // Rate 0: the flush limit is 0 and no cut could ever advance; the rest is one chunk.
    EXPECT_EQ(chunk(std::vector<float>(1000, 0.5f), 0).sizes(), std::vector<std::size_t>{1000});
    // 40 Hz: no frame, so only the flush cuts, at its 45-second limit.
    EXPECT_EQ(chunk(std::vector<float>(4000, 0.5f), 40, 40).sizes(),
              (std::vector<std::size_t>{1800, 1800, 400}));
}

// The plain cutting loop on find_split_point: the reference for the
// chunker, which keeps frame energies between tries.
std::vector<std::size_t> reference_cuts(const std::vector<float>& samples, std::uint32_t rate,
                                        std::size_t block) {
    // Tries a search only after at least `rate` new samples, one second, have arrived since the
    // last try, and then cuts repeatedly while a point is found.
    std::vector<std::size_t> sizes;
    std::vector<float> buffer;
    std::uint64_t since = 0;
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const auto n = std::min(block, samples.size() - at);
        buffer.insert(buffer.end(), samples.begin() + at, samples.begin() + at + n);
        since += n;
        if (since >= rate) {
            // Each cut removes the front of the buffer, so the next search starts at the new first
            // sample.
            while (auto p = find_split_point(buffer, rate)) {
                sizes.push_back(*p);
                buffer.erase(buffer.begin(), buffer.begin() + *p);
            }
            since = 0;
        }
    }
    const auto limit = seconds_to_samples(kFlushLimitSecs, rate);
    // At the end the reference cuts only above the limit, at the split point or else at the limit
    // itself.
    while (buffer.size() > limit) {
        const auto p = find_split_point(buffer, rate).value_or(limit);
        sizes.push_back(p);
        buffer.erase(buffer.begin(), buffer.begin() + p);
    }
    if (!buffer.empty())
        sizes.push_back(buffer.size());
    return sizes;
}

TEST(Chunker, KeptEnergiesCutWhereTheSearchFromScratchCuts) {
    // Noise in bursts of random loudness and length, with random pauses (quiet cuts) or
    // without any (forced cuts at the quietest window, where every frame's energy counts).
    std::mt19937 random(7);
    for (bool pauses : {true, false}) {
        for (std::uint32_t rate : {16000u, 11025u, 44100u}) {
            std::vector<float> samples;
            // Without pauses the levels stay within a factor of three, so no window is
            // quiet and every cut is forced at the quietest window.
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f),
                level(pauses ? 0.001f : 0.3f, 0.8f);
            std::uniform_int_distribution<int> burst_ms(pauses ? 200 : 40, pauses ? 9000 : 400);
            std::uniform_int_distribution<int> pause_ms(0, pauses ? 600 : 0);
            while (samples.size() < 300ull * rate) {
                const float l = level(random);
                for (int i = 0, n = burst_ms(random) * static_cast<int>(rate) / 1000; i < n; ++i)
                    samples.push_back(l * noise(random));
                const int pause = pause_ms(random) * static_cast<int>(rate) / 1000;
                // A pause is either exact zeros or faint noise.
                const float quiet = random() % 2 ? 0.0f : 0.0005f;
                for (int i = 0; i < pause; ++i)
                    samples.push_back(quiet * noise(random));
            }
            // The block size never divides the frame: at 16000 Hz, 167-sample blocks against
            // 320-sample frames.
            const std::size_t block = rate / 100 + 7;
            const auto want = reference_cuts(samples, rate, block);
            // More than six cuts, so the comparison covers many tries and kept energies.
            EXPECT_GT(want.size(), 6u) << rate;
            EXPECT_EQ(chunk(samples, rate, block).sizes(), want) << rate << " " << pauses;
        }
    }
    // A steady tone: every cut is forced, and a window sum off by a single frame moves it.
    const auto tone = loud(150);
    EXPECT_EQ(chunk(tone).sizes(), reference_cuts(tone, kRate, 480));
}

TEST(Wav, BytesAtTheirOffsets) {
    const std::vector<float> samples{0.0f,  1.0f,          -1.0f,    0.5f,      2.0f,
                                     -2.0f, std::nanf(""), INFINITY, -INFINITY, -0.5f};
    const std::string bytes = encode_wav_pcm16(samples, 48000);
    // A 44-byte header, then 2 bytes per sample.
    ASSERT_EQ(bytes.size(), 44u + 2 * samples.size());
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) { return u16(at) | std::uint32_t{u16(at + 2)} << 16; };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), 36u + 2 * samples.size());
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    EXPECT_EQ(u32(24), 48000u);
    // Byte rate 48000 * 2 = 96000, with a block align of 2.
    EXPECT_EQ(u32(28), 96000u);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 2 * samples.size());
    // Scaling by 32767 makes -1 map to -32767, and 0.5 to 16383 (16383.5 rounded toward zero);
    // out-of-range values and infinities clamp, and NaN becomes 0.
    const std::int16_t want[] = {0, 32767, -32767, 16383, 32767, -32767, 0, 32767, -32767, -16383};
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(static_cast<std::int16_t>(u16(44 + 2 * i)), want[i]) << "sample " << i;
    // No samples still gives a complete header.
    EXPECT_EQ(encode_wav_pcm16({}, 16000).size(), 44u);
}

TEST(Wav, ChunkFileNames) {
    // Indexes are zero-padded to four digits and grow wider beyond that.
    EXPECT_EQ(chunk_file_name("abc", 0), "abc-0000.wav");
    EXPECT_EQ(chunk_file_name("abc", 12), "abc-0012.wav");
    EXPECT_EQ(chunk_file_name("abc", 10000), "abc-10000.wav");
}

// A chunker thread's run over a real recorder folder.
class ChunkerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // Stores "LEVEL message" lines for exact comparison; the lambda holds `this`, so TearDown
        // removes it.
        core::set_log_observer([this](core::Level level, std::string_view, std::string_view m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(fmt::format("{} {}", core::level_word(level), m));
        });
    }
    void TearDown() override { core::set_log_observer(nullptr); }

    // Runs the loop over the blocks (sent before it starts), then the end marker, and
    // returns the chunk messages.
    std::vector<ChunkMessage> run(const std::vector<std::vector<float>>& blocks,
                                  bool end_marker = true,
                                  std::function<void(std::size_t)> after_block = nullptr) {
        auto [sample_tx, sample_rx] = core::make_channel<audio::SampleMessage>();
        auto [chunk_tx, chunk_rx] = core::make_channel<ChunkMessage>();
        // The thread starts after the channels exist; it may begin consuming while blocks are
        // still being sent.
        std::thread thread(chunker_thread_main, std::move(sample_rx), std::move(chunk_tx),
                           recorder_, "rec", cancelled_, kRate);
        std::vector<ChunkMessage> messages;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            sample_tx.send(blocks[i]);
            if (after_block)
                after_block(i);
        }
        if (end_marker)
            sample_tx.send(std::nullopt);
        // Releasing the sender disconnects the channel, which ends the loop when no end marker was
        // sent.
        sample_tx.release();
        // Collects messages until recv yields nothing, then joins.
        while (auto m = chunk_rx.recv())
            messages.push_back(std::move(*m));
        thread.join();
        return messages;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    test::TempDir folder_{"chunks"};
    // Declared after folder_ and before recorder_, so the lambda below already sees the path.
    fs::path dir_ = folder_.path;
    // The folder held open, as a recording holds its recordings folder, named by its path.
    std::shared_ptr<const audio::RecorderFolder> recorder_ = [this] {
        auto folder = std::make_shared<audio::RecorderFolder>();
        // Opened as a directory so the chunker writes its files relative to this descriptor.
        folder->fd = core::Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder->path = dir_;
        return folder;
    }();
    CancelFlag cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ChunkerLoop, ShortRecordingIsOneChunkFileHoldingExactlyItsSamples) {
    const auto samples = loud(10);
    auto messages = run({samples});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].index, 0u);
    EXPECT_EQ(messages[0].path, dir_ / "rec-0000.wav");
    EXPECT_FALSE(messages[0].write_error);
    // The file is byte for byte the WAV encoding of the input.
    EXPECT_EQ(read(messages[0].path), encode_wav_pcm16(samples, kRate));
    EXPECT_THAT(lines(), ElementsAre("INFO [recording] rec cut into 1 chunk(s)"));
}

TEST_F(ChunkerLoop, NoSamplesNoChunk) {
    EXPECT_TRUE(run({}).empty());
    // One empty block and no end marker: the disconnect alone ends the loop.
    EXPECT_TRUE(run({{}}, /*end_marker=*/false).empty());
    EXPECT_THAT(lines(), ElementsAre("INFO [recording] rec cut into 0 chunk(s)",
                                     "INFO [recording] rec cut into 0 chunk(s)"));
}

TEST_F(ChunkerLoop, DisconnectedSampleChannelFlushesLikeTheEndMarker) {
    auto messages = run({loud(1), loud(2)}, /*end_marker=*/false);
    ASSERT_EQ(messages.size(), 1u);
    // 1 s + 2 s flushed into one file: 44 + 2 * 48000 bytes.
    EXPECT_EQ(read(messages[0].path).size(), 44u + 2 * samples_at(3));
}

TEST_F(ChunkerLoop, FailedWriteIsSentOnAsAFailureForItsIndex) {
    // A folder where chunk 1's file should be: that write fails, the others succeed.
    fs::create_directory(dir_ / "rec-0001.wav");
    auto piece = loud(35);
    silence_at(piece, 21, 1);
    auto messages = run({piece, piece, loud(5)});
    ASSERT_EQ(messages.size(), 3u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].index, i);
        EXPECT_EQ(messages[i].path, dir_ / chunk_file_name("rec", i));
    }
    EXPECT_FALSE(messages[0].write_error);
    ASSERT_TRUE(messages[1].write_error);
    // The failure still gets its own message and index, and the chunk count includes it.
    EXPECT_THAT(*messages[1].write_error, HasSubstr("cannot write chunk 1: Is a directory"));
    EXPECT_FALSE(messages[2].write_error);
    EXPECT_TRUE(fs::is_regular_file(messages[2].path));
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("ERROR [recording] cannot write chunk 1: "),
                                     "INFO [recording] rec cut into 3 chunk(s)"));
}

TEST_F(ChunkerLoop, CancelStopsFurtherChunkFiles) {
    auto first = loud(35);
    silence_at(first, 25, 2);
    auto messages = run({first, loud(20), loud(20)}, true, [&](std::size_t i) {
        if (i == 0) {
            // Wait until the first chunk is out, then cancel.
            while (!fs::exists(dir_ / "rec-0000.wav"))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cancelled_->store(true);
        }
    });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].index, 0u);
    // Only rec-0000.wav exists in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
    EXPECT_THAT(lines(), ElementsAre("INFO [recording] rec cancelled; dropped 1 chunk(s)"));
}

TEST_F(ChunkerLoop, ChunkWorkerGoneLeavesTheFilesAndEnds) {
    auto [sample_tx, sample_rx] = core::make_channel<audio::SampleMessage>();
    auto [chunk_tx, chunk_rx] = core::make_channel<ChunkMessage>();
    // With the receiver gone, chunk messages have nowhere to go; the loop must still write the
    // file and return.
    chunk_rx.release();
    sample_tx.send(loud(2));
    sample_tx.send(std::nullopt);
    // Called directly on this thread, with its arguments in a different order from
    // chunker_thread_main.
    chunker_loop(std::move(sample_rx), std::move(chunk_tx), kRate, recorder_, "rec", cancelled_);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "rec-0000.wav"));
}

} // namespace
} // namespace quilm::chunking
