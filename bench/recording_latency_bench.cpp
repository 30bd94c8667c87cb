// How long the user waits after stopping: the time from stop_recording to the answer of
// transcribe_recording for a 60 s recording (the real whisper-cli, the fixture model),
// beside the time whisper-cli alone takes on that recording's last chunk. Everything
// before the last chunk is transcribed while the user speaks, so the ratio of the two
// shows what the pipeline adds to the one recogniser run that must follow the stop.
//
// The microphone is the fake capture service playing the speech fixture, looped to 60 s;
// the recording is stopped once every chunk cut so far has been transcribed, as it would
// be after a minute of speaking in real time.
#include "audio/capture_fake.hpp"
#include "chunking/chunker.hpp"
#include "chunking/wav.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "recording/recording.hpp"
#include "tests/support/wav_read.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr double kRecordingSeconds = 60.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool folder_empty(const fs::path& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) || ec;
}

} // namespace

int main() {
    quilm::core::configure_logging({quilm::core::Level::Error, false, nullptr, {}});
    const fs::path tools = QUILM_WHISPER_BIN_DIR;
    if (!fs::exists(tools / "whisper-cli")) {
        std::fprintf(stderr, "whisper-cli is missing from %s: run scripts/build-whisper\n",
                     tools.c_str());
        return 1;
    }

    // A resource folder of the benchmark's own, with the fixture model.
    const fs::path root =
        fs::temp_directory_path() / ("quilm-latency-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto paths = quilm::core::app_paths_under(root / "data", root / "exe");
    const fs::path bin = paths.resource_dir / "resources" / "whisper" / "bin" / "linux-x64";
    const fs::path model =
        paths.resource_dir / "resources" / "whisper" / "models" / "ggml-tiny.en-q5_0.bin";
    fs::create_directories(bin);
    fs::create_directories(model.parent_path());
    fs::copy_file(tools / "whisper-cli", bin / "whisper-cli");
    fs::copy_file(fs::path(QUILM_FIXTURES_DIR) / "for-tests-ggml-tiny.en.bin", model);

    std::uint32_t rate = 0;
    const std::vector<float> speech =
        quilm::testing::read_wav_mono(fs::path(QUILM_FIXTURES_DIR) / "jfk.wav", rate);
    std::vector<float> audio;
    while (audio.size() < static_cast<std::size_t>(kRecordingSeconds * rate))
        audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(static_cast<std::size_t>(kRecordingSeconds * rate));

    // The chunks the recording is cut into, the same way the chunker thread cuts them.
    std::vector<std::vector<float>> pieces;
    quilm::chunking::Chunker chunker(rate, [&](std::span<const float> piece) {
        pieces.emplace_back(piece.begin(), piece.end());
    });
    chunker.push(audio);
    chunker.finish();
    const fs::path last_chunk = root / "last-chunk.wav";
    std::ofstream(last_chunk, std::ios::binary)
        << quilm::chunking::encode_wav_pcm16(pieces.back(), rate);

    quilm::audio::FakeCaptureConfig config;
    config.format = quilm::audio::InputFormat{quilm::audio::SampleFormat::F32, rate, 1};
    config.blocks = quilm::audio::sample_blocks(audio, 1, rate / 10);
    const std::size_t blocks = config.blocks.size();
    const fs::path recorder = paths.app_data_dir / "mic-recorder";

    std::vector<double> latencies, alone;
    for (int run = 0; run < kRuns; ++run) {
        auto host = std::make_shared<quilm::audio::FakeCaptureHost>(config);
        quilm::audio::set_default_capture_host(host);
        const std::string id = "bench-" + std::to_string(run);
        if (auto started = quilm::recording::start_recording(paths, id); !started) {
            std::fprintf(stderr, "start_recording: %s\n", started.error().c_str());
            return 1;
        }
        while (host->blocks_played() < blocks)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Let the chunker take in what was played, then the worker catch up with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        while (!folder_empty(recorder))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        const auto stop_at = Clock::now();
        auto stopped = quilm::recording::stop_recording();
        auto result = quilm::recording::transcribe_recording(id);
        latencies.push_back(ms_since(stop_at));
        if (!stopped || !result) {
            std::fprintf(stderr, "recording failed: %s\n",
                         (!stopped ? stopped.error() : result.error()).c_str());
            return 1;
        }

        quilm::core::ProcessCommand cli(bin / "whisper-cli");
        cli.arg("-m").arg(model).arg("-f").arg(last_chunk);
        for (const char* a : {"-bs", "1", "-bo", "1", "-nf", "-l", "en", "-nt"})
            cli.arg(a);
        cli.stdin_mode(quilm::core::Stdio::Null)
            .stdout_mode(quilm::core::Stdio::Pipe)
            .stderr_mode(quilm::core::Stdio::Pipe);
        const auto cli_at = Clock::now();
        auto out = quilm::core::run_process_to_completion(cli);
        alone.push_back(ms_since(cli_at));
        if (!out || !out->status.success()) {
            std::fprintf(stderr, "whisper-cli on the last chunk failed\n");
            return 1;
        }
    }
    quilm::audio::set_default_capture_host(nullptr);
    fs::remove_all(root);

    const double latency = median(latencies);
    const double cli_time = median(alone);
    std::printf("recording: %.0f s of speech at %u Hz, %zu chunks, last chunk %.2f s\n",
                kRecordingSeconds, rate, pieces.size(),
                static_cast<double>(pieces.back().size()) / rate);
    std::printf("stop_recording -> transcribe_recording answer: %8.1f ms (median of %d)\n", latency,
                kRuns);
    std::printf("whisper-cli alone on the last chunk:           %8.1f ms (median of %d)\n",
                cli_time, kRuns);
    std::printf("ratio:                                         %8.3f\n", latency / cli_time);
    return 0;
}
