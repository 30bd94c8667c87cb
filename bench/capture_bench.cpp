// The capture path after the audio service: the mono mix of every captured block and the
// chunker (cut search and WAV encoding), on 10 minutes of 48 kHz stereo float audio.
// The counter "x_realtime" is seconds of audio handled per second: the multiple of real
// time.
#include "audio/sample_convert.hpp"
#include "chunking/chunker.hpp"
#include "chunking/wav.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace quilm;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr double kSeconds = 600.0;
constexpr std::size_t kBlockFrames = 480; // 10 ms, a common capture period

enum class Signal { Tone, Speech };

// Interleaved stereo float. Tone: no quiet moment, so every try scans its whole range and
// every cut is forced (the most work). Speech: bursts of noise of varying loudness with
// pauses, cut at quiet moments.
const std::vector<float>& stereo(Signal signal) {
    static std::vector<float> tone, speech;
    auto& v = signal == Signal::Tone ? tone : speech;
    if (!v.empty())
        return v;
    const std::size_t frames = static_cast<std::size_t>(kSeconds * kRate);
    v.resize(frames * kChannels);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f), level(0.05f, 0.7f);
    std::uniform_int_distribution<int> burst(kRate / 5, 8 * kRate), pause(kRate / 10, kRate);
    std::size_t left = 0;
    bool quiet = false;
    float l = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        float x;
        if (signal == Signal::Tone) {
            x = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(k) / kRate);
        } else {
            if (left == 0) {
                quiet = !quiet;
                left = static_cast<std::size_t>(quiet ? pause(random) : burst(random));
                l = level(random);
            }
            --left;
            x = quiet ? 0.0f : l * noise(random);
        }
        v[2 * k] = x;
        v[2 * k + 1] = 0.9f * x;
    }
    return v;
}

std::span<const std::byte> block_at(const std::vector<float>& samples, std::size_t frame) {
    const std::size_t n =
        std::min(kBlockFrames, samples.size() / kChannels - frame) * kChannels * sizeof(float);
    return {reinterpret_cast<const std::byte*>(samples.data() + frame * kChannels), n};
}

void report(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MonoMix(benchmark::State& state) {
    const auto& samples = stereo(Signal::Speech);
    for (auto _ : state) {
        for (std::size_t frame = 0; frame < samples.size() / kChannels; frame += kBlockFrames) {
            auto mono =
                audio::block_to_mono(audio::SampleFormat::F32, block_at(samples, frame), kChannels);
            benchmark::DoNotOptimize(mono.data());
        }
    }
    report(state);
}

// Mono mix of every block, the chunker's cuts, and each chunk's WAV bytes.
void BM_MixAndChunk(benchmark::State& state) {
    const auto& samples = stereo(static_cast<Signal>(state.range(0)));
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = 0;
        chunking::Chunker chunker(kRate, [&](std::span<const float> piece) {
            auto bytes = chunking::encode_wav_pcm16(piece, kRate);
            benchmark::DoNotOptimize(bytes.data());
            ++chunks;
        });
        for (std::size_t frame = 0; frame < samples.size() / kChannels; frame += kBlockFrames)
            chunker.push(audio::block_to_mono(audio::SampleFormat::F32, block_at(samples, frame),
                                              kChannels));
        chunker.finish();
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    report(state);
}

} // namespace

BENCHMARK(BM_MonoMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixAndChunk)
    ->Arg(static_cast<int>(Signal::Tone))
    ->Arg(static_cast<int>(Signal::Speech))
    ->ArgName("speech")
    ->Unit(benchmark::kMillisecond);
