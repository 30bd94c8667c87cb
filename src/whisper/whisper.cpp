#include "whisper/whisper.hpp"

#include <system_error>

#include "audio/recorder_folder.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "core/utf8_lossy.hpp"

namespace quilm::whisper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quilm_desktop_lib::whisper";
constexpr const char* kAudioTarget = "quilm_desktop_lib::audio";

#ifdef _WIN32
constexpr const char* kPlatformDir = "win-x64";
constexpr const char* kBinaryName = "whisper-cli.exe";
#else
constexpr const char* kPlatformDir = "linux-x64";
constexpr const char* kBinaryName = "whisper-cli";
#endif

// Metadata can be read (a dangling link or an unreadable folder counts as missing).
bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// A tag inner text that is dropped: not empty, only A-Z, blank and underscore, and not
// only blanks.
bool is_capital_tag(std::string_view inner) {
    bool non_blank = false;
    for (char c : inner) {
        if (c == ' ')
            continue;
        if ((c < 'A' || c > 'Z') && c != '_')
            return false;
        non_blank = true;
    }
    return non_blank;
}

std::string join_words(std::string_view text) {
    std::string out;
    for (auto word : core::split_whitespace(text)) {
        if (!out.empty())
            out.push_back(' ');
        out.append(word);
    }
    return out;
}

} // namespace

fs::path whisper_binary_path(const core::AppPaths& paths) {
    return paths.resource_dir / "resources" / "whisper" / "bin" / kPlatformDir / kBinaryName;
}

fs::path whisper_model_path(const core::AppPaths& paths) {
    return paths.resource_dir / "resources" / "whisper" / "models" /
           (std::string(kModelName) + ".bin");
}

std::expected<WhisperPaths, std::string> locate_whisper(const core::AppPaths& paths) {
    WhisperPaths found{whisper_binary_path(paths), whisper_model_path(paths)};
    if (!path_exists(found.binary)) {
        std::string shown = core::path_text_lossy(found.binary);
        core::log_error(kTarget, "[whisper] Binary not found: {}", shown);
        return std::unexpected("Whisper binary not found at: " + shown);
    }
    if (!path_exists(found.model)) {
        std::string shown = core::path_text_lossy(found.model);
        core::log_error(kTarget, "[whisper] Model not found: {}", shown);
        return std::unexpected("Whisper model not found at: " + shown);
    }
    return found;
}

std::string clean_whisper_output(std::string_view text) {
    std::string kept;
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = text.find('[', pos);
        if (open == std::string_view::npos) {
            kept.append(text.substr(pos));
            break;
        }
        std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) {
            kept.append(text.substr(pos));
            break;
        }
        kept.append(text.substr(pos, open - pos));
        std::string_view inner = text.substr(open + 1, close - open - 1);
        if (!is_capital_tag(inner))
            kept.append(text.substr(open, close - open + 1));
        pos = close + 1;
    }
    return join_words(kept);
}

std::expected<std::string, std::string> run_whisper_transcription(const WhisperPaths& paths,
                                                                  const fs::path& wav) {
    core::log_debug(kTarget, "[whisper] transcribe: {}", core::path_text_lossy(wav));
    core::ProcessCommand command(paths.binary);
    command.arg("-m")
        .arg(paths.model)
        .arg("-f")
        .arg(wav)
        .arg("-bs")
        .arg("1")
        .arg("-bo")
        .arg("1")
        .arg("-nf")
        .arg("-l")
        .arg("en")
        .arg("-nt");
    command.no_window()
        .stdin_mode(core::Stdio::Null)
        .stdout_mode(core::Stdio::Pipe)
        .stderr_mode(core::Stdio::Pipe);

    auto output = core::run_process_to_completion(command);
    if (!output) {
        core::log_error(kTarget, "[whisper] Failed to run: {}", output.error());
        return std::unexpected("Failed to run whisper: " + output.error());
    }
    // A child ended by a signal has no exit code: a failure like any code but 0.
    if (!output->status.success()) {
        std::string err = core::utf8_lossy(output->stderr_bytes);
        core::log_error(kTarget, "[whisper] Transcription failed: {}", err);
        return std::unexpected("Whisper transcription failed: " + err);
    }
    std::string text = clean_whisper_output(core::utf8_lossy(output->stdout_bytes));
    core::log_info(kTarget, "[whisper] Transcribed {} chars", text.size());
    return text;
}

std::expected<std::string, std::string>
transcribe_and_cleanup(const fs::path& chunk, const std::vector<fs::path>& allowed_dirs,
                       const WhisperPaths& paths) {
    auto outcome = run_whisper_transcription(paths, chunk);
    if (auto deleted = audio::safe_delete_recording(chunk, allowed_dirs); !deleted)
        core::log_warn(kAudioTarget, "[audio] Cleanup failed: {}", deleted.error());
    return outcome;
}

ModelInfo model_info(const fs::path& model) {
    ModelInfo info{kModelName, core::path_text_lossy(model), 0, false};
    std::error_code ec;
    auto status = fs::status(model, ec);
    if (ec)
        return info;
    info.available = true;
    if (fs::is_regular_file(status)) {
        auto size = fs::file_size(model, ec);
        if (!ec)
            info.size = size;
    }
    return info;
}

core::OrderedJson model_info_json(const ModelInfo& info) {
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = info.name;
    j["path"] = info.path;
    j["size"] = info.size;
    j["available"] = info.available;
    return j;
}

bool whisper_available(const core::AppPaths& paths) {
    return path_exists(whisper_binary_path(paths)) && path_exists(whisper_model_path(paths));
}

} // namespace quilm::whisper
