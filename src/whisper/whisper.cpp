/*
 * Finds the bundled recogniser and its model under the resource folder, runs the recogniser once
 * per WAV chunk within time and output bounds, and turns its standard output into one line of
 * words. locate_whisper and whisper_available both test the two paths that whisper_binary_path and
 * whisper_model_path build. run_whisper_transcription builds the fixed command line and runs it
 * through run_process_bounded. Any run that did not complete, or completed without success,
 * becomes a failure text; otherwise the output goes through clean_whisper_output.
 * transcribe_and_cleanup wraps one run and then deletes the chunk, and model_info reads the
 * model's size for the get_model_info command.
 */
#include "whisper/whisper.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include "audio/recorder_folder.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace quilm::whisper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quilm_desktop_lib::whisper";
constexpr const char* kAudioTarget = "quilm_desktop_lib::audio";

#ifdef _WIN32
// Chosen at compile time; these two names are the last two parts of whisper_binary_path, so a
// build for another platform looks in its own folder.
constexpr const char* kPlatformDir = "win-x64";
constexpr const char* kBinaryName = "whisper-cli.exe";
#else
constexpr const char* kPlatformDir = "linux-x64";
constexpr const char* kBinaryName = "whisper-cli";
#endif

// Metadata can be read (a dangling link or an unreadable folder counts as missing).
bool path_exists(const fs::path& p) {
    // The error_code overload keeps a failed lookup from throwing; the returned status is
    // discarded and only whether the lookup reported an error counts.
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// A tag inner text that is dropped: not empty, only A-Z, blank and underscore, and not
// only blanks.
bool is_capital_tag(std::string_view inner) {
    // For example "BLANK_AUDIO" and "NO SPEECH" give true, while "Music", "" and "   " give false,
    // so "[ ]" and "[]" stay in the text.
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

// The failure text after "Whisper transcription failed: " for a run that ended without a
// transcript, and the line that says how the recogniser ended.
std::string failure_text(const core::BoundedOutput& run, const RunControl& control) {
    using core::RunEnd;
    // The four bounded ends return a fixed sentence and ignore standard error, because the
    // recogniser was stopped by force; only Completed goes on to use what it wrote.
    switch (run.end) {
    case RunEnd::TimedOut:
        // Rounded up to whole seconds: the default 45-second chunk limit of 285,000 ms prints as
        // 285 s, and 1,500 ms would print as 2 s.
        return fmt::format("no answer within {} s; the recogniser was stopped",
                           std::chrono::ceil<std::chrono::seconds>(control.time_limit).count());
    case RunEnd::OutputHeld:
        return "the recogniser exited, but a process it started kept its output open; it was "
               "stopped";
    case RunEnd::StdoutTooLong:
        return fmt::format("the recogniser wrote more than {} bytes of text; it was stopped",
                           kMaxTranscriptBytes);
    case RunEnd::Abandoned:
        return "the recording was replaced; the recogniser was stopped";
    case RunEnd::Completed:
        break;
    }
    std::string err = core::utf8_lossy(run.stderr_bytes);
    if (run.stderr_cut)
        err += fmt::format(" [standard error cut at {} bytes]", kMaxDiagnosticBytes);
    // With an exit code present, its standard error stands alone, even when it is empty; without
    // one (a signal ended it), the exit-status description leads, followed by any standard error
    // after ": ".
    if (run.status.code)
        return err;
    std::string signal = core::describe_exit_status(run.status);
    return err.empty() ? signal : signal + ": " + err;
}

// Splitting on whitespace collapses runs of blanks, tabs and line feeds and drops them at both
// ends, so "  a\n  b " becomes "a b".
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

// The binary is tested first, so when both files are missing only the binary's error is logged and
// returned.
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

// Walks from one '[' to the next ']' and removes each span whose inner text is a capital tag.
// "[BLANK_AUDIO] hi [Music] there" becomes "hi [Music] there", because 'u' is not a capital.
std::string clean_whisper_output(std::string_view text) {
    std::string kept;
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = text.find('[', pos);
        if (open == std::string_view::npos) {
            kept.append(text.substr(pos));
            break;
        }
        // The search starts after the '[' itself. In "[A [B]" the span runs from the first '[' to
        // the only ']', and its inner text "A [B" holds a '[', so the whole span is kept.
        std::size_t close = text.find(']', open + 1);
        // A '[' with no ']' after it ends the scan, and everything from pos onwards is kept
        // verbatim.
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

// Zero, negative, NaN or infinite durations add nothing, so the limit never drops below base. For
// 45 s, 45 × 5.0 = 225 s is added to 60 s, giving 285,000 ms. The milliseconds are rounded up, so
// 0.0001 s × 5 (0.5 ms) becomes 1 ms.
std::chrono::milliseconds TimeLimitRule::for_audio(double seconds) const {
    const double extra = std::isfinite(seconds) && seconds > 0 ? seconds * per_audio_second : 0.0;
    return base + std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(extra * 1000.0)));
}

std::expected<std::string, std::string> run_whisper_transcription(const WhisperPaths& paths,
                                                                  const fs::path& wav,
                                                                  const RunControl& control) {
    core::log_debug(kTarget, "[whisper] transcribe: {}", core::path_text_lossy(wav));
    core::ProcessCommand command(paths.binary);
    // Greedy decoding (beam size 1, one candidate, no temperature fallback) for speed on a
    // short chunk; English; the text alone, without timestamps.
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
    // Standard input from the null device means the recogniser can never wait on input, so only
    // the time limit can end a run that hangs; both outputs are piped so they can be captured
    // within their bounds.
    command.no_window()
        .stdin_mode(core::Stdio::Null)
        .stdout_mode(core::Stdio::Pipe)
        .stderr_mode(core::Stdio::Pipe);

    core::RunBounds bounds;
    bounds.time_limit = control.time_limit;
    bounds.max_stdout = kMaxTranscriptBytes;
    bounds.max_stderr = kMaxDiagnosticBytes;
    // Passed through as given; it is null when the caller has no recording that could be replaced.
    bounds.abandon = control.abandon;
    auto output = core::run_process_bounded(command, bounds);
    // This error means the process could not be run at all; how a started run ended is judged
    // below.
    if (!output) {
        core::log_error(kTarget, "[whisper] Failed to run: {}", output.error());
        return std::unexpected("Failed to run whisper: " + output.error());
    }
    // A child ended by a signal has no exit code: a failure like any code but 0.
    const bool completed = output->end == core::RunEnd::Completed;
    if (!completed || !output->status.success()) {
        // The failure line alone says how the run ended (a signal, a stopped run); the
        // standard error of an exit code stands as it came.
        std::string err = failure_text(*output, control);
        core::log_error(kTarget, "[whisper] Transcription failed: {}", err);
        return std::unexpected("Whisper transcription failed: " + err);
    }
    core::log_debug(kTarget, "[whisper] recogniser exit: {}",
                    core::describe_exit_status(output->status));
    // Invalid bytes are replaced before cleaning, so the returned text is always valid UTF-8.
    std::string text = clean_whisper_output(core::utf8_lossy(output->stdout_bytes));
    core::log_info(kTarget, "[whisper] Transcribed {} chars", text.size());
    return text;
}

std::expected<std::string, std::string>
transcribe_and_cleanup(const fs::path& chunk, const std::vector<fs::path>& allowed_dirs,
                       const WhisperPaths& paths, const RunControl& control) {
    // The chunk is deleted after the run whatever its outcome, and a failed delete only logs a
    // warning; the transcription result is returned unchanged.
    auto outcome = run_whisper_transcription(paths, chunk, control);
    if (auto deleted = audio::safe_delete_recording(chunk, allowed_dirs); !deleted)
        core::log_warn(kAudioTarget, "[audio] Cleanup failed: {}", deleted.error());
    return outcome;
}

// name comes from kModelName whatever file is asked about; path is the lossy text of the path
// given. available and size change only when stat succeeds.
ModelInfo model_info(const fs::path& model) {
    ModelInfo info{kModelName, core::path_text_lossy(model), 0, false};
    // The length the metadata gives, whatever the path names (a folder, a device): the
    // size is 0 only when the metadata cannot be read.
    struct stat metadata {};
    if (::stat(model.c_str(), &metadata) != 0)
        return info;
    info.available = true;
    info.size = static_cast<std::uint64_t>(metadata.st_size);
    return info;
}

// OrderedJson keeps insertion order, so the front end sees name, path, size, available in that
// order.
core::OrderedJson model_info_json(const ModelInfo& info) {
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = info.name;
    j["path"] = info.path;
    j["size"] = info.size;
    j["available"] = info.available;
    return j;
}

// The same test as locate_whisper, but nothing is logged when a file is missing.
bool whisper_available(const core::AppPaths& paths) {
    return path_exists(whisper_binary_path(paths)) && path_exists(whisper_model_path(paths));
}

} // namespace quilm::whisper
