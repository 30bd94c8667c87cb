// The batch recogniser: whisper.cpp's whisper-cli and its model in the resource folder,
// run once per chunk file with a fixed command line; its output cleaned into one line of
// words; the availability and model-information commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/paths.hpp"

namespace quilm::whisper {

struct WhisperPaths {
    std::filesystem::path binary;
    std::filesystem::path model;
};

inline constexpr const char* kModelName = "ggml-tiny.en-q5_0";

// <resources>/resources/whisper/bin/<platform>-x64/whisper-cli (.exe on Windows).
std::filesystem::path whisper_binary_path(const core::AppPaths& paths);
// <resources>/resources/whisper/models/ggml-tiny.en-q5_0.bin.
std::filesystem::path whisper_model_path(const core::AppPaths& paths);

// Both paths when both files exist; else "Whisper binary not found at: {}" or "Whisper
// model not found at: {}", logged at error level.
std::expected<WhisperPaths, std::string> locate_whisper(const core::AppPaths& paths);

// Drops bracket tags of capital letters, spaces and underscores ("[BLANK_AUDIO]") and
// joins the words with single blanks.
std::string clean_whisper_output(std::string_view output);

// How long one recogniser run may take: `base` plus `per_audio_second` for every second
// of audio in the chunk. The default is generous: the tiny model transcribes a chunk in
// a fraction of its length on a usual machine, so only a recogniser that hangs meets it.
struct TimeLimitRule {
    std::chrono::milliseconds base;
    double per_audio_second;
    std::chrono::milliseconds for_audio(double seconds) const;
};
inline constexpr TimeLimitRule kRecogniserTimeLimit{std::chrono::seconds(60), 5.0};

// Output bounds of one run, far above any real transcript (a 45-second chunk gives under
// 2 KB of text) and the recogniser's own diagnostics (a few KB).
inline constexpr std::size_t kMaxTranscriptBytes = 1 << 20;
inline constexpr std::size_t kMaxDiagnosticBytes = 64 << 10;

struct RunControl {
    // The limit for the longest chunk the chunker cuts.
    std::chrono::milliseconds time_limit = kRecogniserTimeLimit.for_audio(45.0);
    // When set, the run is ended at once (its recording was replaced).
    const std::atomic<bool>* abandon = nullptr;
};

// Runs the recogniser on one WAV file: `-m <model> -f <wav> -bs 1 -bo 1 -nf -l en -nt`,
// standard input from the null device, no console window, in a process group of its own.
// The cleaned text, or "Failed to run whisper: {}" / "Whisper transcription failed: {}"
// (its standard error; the signal that killed it; or the bound it passed, after which it
// and everything it started were killed).
std::expected<std::string, std::string> run_whisper_transcription(const WhisperPaths& paths,
                                                                  const std::filesystem::path& wav,
                                                                  const RunControl& control = {});

// Transcribes one chunk file, then deletes it through the guarded delete whatever the
// outcome (a failed delete is logged as "[audio] Cleanup failed: {}").
std::expected<std::string, std::string>
transcribe_and_cleanup(const std::filesystem::path& chunk,
                       const std::vector<std::filesystem::path>& allowed_dirs,
                       const WhisperPaths& paths, const RunControl& control = {});

struct ModelInfo {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    bool available = false;
};

ModelInfo model_info(const std::filesystem::path& model);
core::OrderedJson model_info_json(const ModelInfo& info);

// Whether both the recogniser and its model exist.
bool whisper_available(const core::AppPaths& paths);

// check_whisper_available, get_model_info.
void register_commands(core::CommandTable& table);

} // namespace quilm::whisper
