// The batch recogniser: whisper.cpp's whisper-cli and its model in the resource folder,
// run once per chunk file with a fixed command line; its output cleaned into one line of
// words; the availability and model-information commands.
#pragma once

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

// Runs the recogniser on one WAV file: `-m <model> -f <wav> -bs 1 -bo 1 -nf -l en -nt`,
// standard input from the null device, no console window. The cleaned text, or "Failed
// to run whisper: {}" / "Whisper transcription failed: {}" (its standard error).
std::expected<std::string, std::string> run_whisper_transcription(const WhisperPaths& paths,
                                                                  const std::filesystem::path& wav);

// Transcribes one chunk file, then deletes it through the guarded delete whatever the
// outcome (a failed delete is logged as "[audio] Cleanup failed: {}").
std::expected<std::string, std::string>
transcribe_and_cleanup(const std::filesystem::path& chunk,
                       const std::vector<std::filesystem::path>& allowed_dirs,
                       const WhisperPaths& paths);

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
