/*
 * Runs at most one streaming-recogniser child at a time and turns its output lines into front-end
 * events while it builds up the spoken text. start checks the paths and launches the child through
 * the injected launcher, all under the State lock. It then stores the child, bumps the generation
 * and hands the output to a detached reader thread. For each line the reader takes the lock,
 * merges the cleaned text into accumulated, and emits "whisper-stream-chunk" after releasing it.
 * stop clears running, kills and waits for the child, and takes the accumulated text, so the
 * reader drops whatever it reads next and exits.
 */
#include "whisper_stream/live_stream.hpp"

#include <thread>

#include "core/guarded.hpp"
#include "core/utf8.hpp"
#include "whisper/whisper.hpp"
#include "whisper_stream/stream_text.hpp"

namespace quilm::whisper_stream {

namespace fs = std::filesystem;

// The result is the folder of whisper-cli joined with the stream binary's name, for example
// .../bin/linux-x64/whisper-stream.
StreamPaths stream_paths(const core::AppPaths& paths) {
    // The streaming recogniser sits beside the batch one and shares its model.
#ifdef _WIN32
    const char* name = "whisper-stream.exe";
#else
    const char* name = "whisper-stream";
#endif
    return {whisper::whisper_binary_path(paths).parent_path() / name,
            whisper::whisper_model_path(paths)};
}

// A new guess every 1.5 s over the last 5 s of audio (half whisper-stream's own steps, so
// the live text follows the voice closely), 0.2 s kept from the step before so a word on
// the seam is heard whole; at most 24 tokens and greedy decoding (-bs 1, no temperature
// fallback -nf) keep each guess quick; the text so far is the next guess's context.
std::vector<std::string> stream_arguments(const fs::path& model) {
    return {"-m",  model.string(),  "--step", "1500",         "--length", "5000", "--keep",
            "200", "--vad-thold",   "0.6",    "--max-tokens", "24",       "-bs",  "1",
            "-nf", "--keep-context"};
}

// Held through a shared_ptr that each reader thread also copies, so the state stays alive while a
// detached reader still runs.
struct LiveStream::State {
    struct Data {
        // Null whenever no stream is running; stop moves it out before terminating it.
        std::unique_ptr<StreamChild> child;
        std::string accumulated;
        bool running = false;
        // Counts starts, so a reader of an earlier stream never merges into a later one.
        std::uint64_t generation = 0;
    };
    core::Guarded<Data> data;
    StreamLauncher launcher;
    EventSink events;
};

namespace {

// read_line blocks without the lock held. Each line is checked against running and the generation
// only after it arrives, so a line read after stop, or after a newer start, ends this thread
// rather than reaching the new stream.
void reader_main(std::shared_ptr<LiveStream::State> state, std::unique_ptr<LineSource> output,
                 std::uint64_t generation) {
    std::string line;
    for (;;) {
        auto status = output->read_line(line);
        if (status == LineSource::Status::End)
            break;
        core::OrderedJson payload;
        {
            auto data = state->data.lock();
            if (!data || !(*data)->running || (*data)->generation != generation)
                break;
            // Invalid lines are skipped only after the running check, so a stopped stream still
            // ends the thread on its next line of any kind.
            if (status == LineSource::Status::Invalid)
                continue;
            std::string text = clean_stream_text(strip_ansi_sequences(line));
            if (text.empty())
                continue;
            (*data)->accumulated = merge_stream_text((*data)->accumulated, text);
            payload["text"] = text;
            payload["accumulated"] = (*data)->accumulated;
            payload["latest_words"] = last_words((*data)->accumulated, 3);
        }
        // The event is sent after the lock is released, so the sink can take as long as it needs
        // without holding up start, stop or the reader.
        if (state->events)
            state->events("whisper-stream-chunk", payload);
    }
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    // Any error reading the metadata counts as not existing.
    return fs::exists(p, ec);
}

} // namespace

LiveStream::LiveStream(StreamLauncher launcher, EventSink events)
    : state_(std::make_shared<State>()) {
    state_->launcher = std::move(launcher);
    state_->events = std::move(events);
}

// Defaulted: it only drops this reference to State, and a running reader keeps State and its child
// alive through its own copy.
LiveStream::~LiveStream() = default;

bool LiveStream::available(const StreamPaths& paths) {
    return path_exists(paths.binary) && path_exists(paths.model);
}

// All checks and the launch happen under the lock, so two concurrent starts cannot both launch a
// child. The error event is emitted only when the launcher itself fails.
std::expected<void, std::string> LiveStream::start(const StreamPaths& paths) {
    std::unique_ptr<LineSource> output;
    std::uint64_t generation;
    {
        auto data = state_->data.lock();
        if (!data)
            return std::unexpected(std::string(core::kPoisonedLockText));
        if ((*data)->running)
            return std::unexpected(std::string("Stream already running"));
        if (!path_exists(paths.binary))
            return std::unexpected("Whisper stream binary not found at: " + paths.binary.string());
        if (!path_exists(paths.model))
            return std::unexpected("Whisper model not found at: " + paths.model.string());
        auto started = state_->launcher(paths.binary, stream_arguments(paths.model));
        if (!started) {
            std::string text = "Failed to start whisper-stream: " + started.error();
            if (state_->events) {
                core::OrderedJson payload;
                payload["message"] = text;
                state_->events("whisper-stream-error", payload);
            }
            return std::unexpected(text);
        }
        // Without the output no reader can run, so the child just launched is terminated rather
        // than left behind.
        if (!started->output) {
            started->child->terminate_and_wait();
            return std::unexpected(std::string("Failed to capture stdout"));
        }
        output = std::move(started->output);
        (*data)->child = std::move(started->child);
        (*data)->accumulated.clear();
        (*data)->running = true;
        // The new generation is taken before the reader starts and handed to it, so the reader
        // compares against its own stream's number.
        generation = ++(*data)->generation;
    }
    // Started after the lock is released; it is detached because it ends by itself when the output
    // ends or its stream stops.
    std::thread(reader_main, state_, std::move(output), generation).detach();
    return {};
}

// The lock is held throughout, including while the child is terminated and waited for. The reader
// waits in read_line rather than on the lock, so the kill ends its output and it then finds
// running false.
std::expected<std::string, std::string> LiveStream::stop() {
    auto data = state_->data.lock();
    if (!data)
        return std::unexpected(std::string(core::kPoisonedLockText));
    if (!(*data)->running)
        return std::unexpected(std::string("No stream running"));
    (*data)->running = false;
    if (auto child = std::move((*data)->child))
        child->terminate_and_wait();
    // The text is left empty, so a second stop, or the next start, never sees the old text.
    return std::exchange((*data)->accumulated, std::string());
}

// The LiveStream is created once, on the first start or stop, and never deleted. Its event sink
// keeps the context of that first call for all later events. check_stream_available never creates
// it, and a stop before any start returns "No stream running".
void register_commands(core::CommandTable& table) {
    static LiveStream* stream = nullptr;
    static std::once_flag once;
    auto instance = [](core::CommandContext* context) -> LiveStream& {
        std::call_once(once, [context] {
            stream =
                new LiveStream(process_stream_launcher(),
                               [context](const std::string& event, const core::OrderedJson& p) {
                                   if (context)
                                       context->emit_to_front_end(event, p);
                               });
        });
        return *stream;
    };
    table.add("check_stream_available", [](const core::Invocation& call) -> core::CommandResult {
        return LiveStream::available(stream_paths(call.context()->paths()));
    });
    table.add("start_live_stream", [instance](const core::Invocation& call) -> core::CommandResult {
        auto r = instance(call.context()).start(stream_paths(call.context()->paths()));
        if (!r)
            return std::unexpected(r.error());
        // A successful start answers the front end with JSON null.
        return nullptr;
    });
    table.add("stop_live_stream", [instance](const core::Invocation& call) -> core::CommandResult {
        auto r = instance(call.context()).stop();
        if (!r)
            return std::unexpected(r.error());
        return *r;
    });
}

} // namespace quilm::whisper_stream
