/*
 * Runs one dictation at a time. A mutex-guarded slot holds the active recording and the pipelines
 * started so far, keyed by id; a second mutex guards the stopped recordings, also keyed by id.
 * start_recording checks the id, cancels and waits out any earlier pipeline of that id, then
 * starts a chunker thread and a worker thread fed from the microphone. stop_recording and
 * cancel_recording take the active recording out under the lock and end the capture through
 * Runtime::global().run_blocking_task. transcribe_recording joins the filed worker and merges its
 * chunk texts by index; discard_recording only sets the shared cancel flag.
 */
#include "recording/recording.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "audio/recorder_folder.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"

namespace quilm::recording {

namespace {

constexpr const char* kTarget = "quilm_desktop_lib::recording";

// The recording lock guards the active recording and the pipelines started so far (by
// id), so that a start can find an earlier pipeline of the same id that still runs.
struct RecordingSlot {
    // At most one recording is under way: start_recording refuses while this holds a value, and
    // take_active empties it.
    std::optional<ActiveRecording> active;
    // One entry is added per successful start_locked. supersede_earlier_pipeline prunes the
    // finished ones on each start, so an id found here is still running. The shared_ptr keeps each
    // Pipeline alive for the threads and for later waiters.
    std::unordered_map<std::string, std::shared_ptr<Pipeline>> pipelines;
};

// Held during the whole of start_locked, including thread creation, but never while a stop or a
// wait for an earlier pipeline runs.
std::mutex active_mutex;
RecordingSlot active_slot; // the one recording under way, if any

// Kept apart from active_mutex, so filing or taking a stopped recording never waits on a start.
std::mutex stopped_mutex;
// Created on the first stop. Holds at most one entry per id.
std::optional<std::unordered_map<std::string, StoppedRecording>> stopped_recordings;

// Marks the pipeline finished when the worker thread's body ends, however it ends.
struct FinishMark {
    std::shared_ptr<Pipeline> pipeline;
    // Runs even when chunk_worker_thread_main throws, so wait_until_finished still sees the flag
    // instead of running into its deadline.
    ~FinishMark() {
        pipeline->finished.store(true);
        pipeline->finished.notify_all();
    }
};

// Chunk files are named "{id}-{index:04}.wav": two pipelines of one id would write and
// delete the same names. The earlier one (stopped, discarded or cancelled, but with its
// chunker or worker still at work) is superseded: cancelled, with its running recogniser
// ended at once. It is returned for the caller to wait for without the recording lock.
std::shared_ptr<Pipeline> supersede_earlier_pipeline(RecordingSlot& slot, const std::string& id) {
    // Pruning first means a same-id pipeline that has already finished is simply forgotten, not
    // cancelled, and the map does not grow with every recording.
    std::erase_if(slot.pipelines, [](const auto& entry) { return entry.second->finished.load(); });
    auto it = slot.pipelines.find(id);
    if (it == slot.pipelines.end())
        return nullptr;
    // Copied before the erase, so the Pipeline stays alive for the caller's wait.
    std::shared_ptr<Pipeline> earlier = it->second;
    slot.pipelines.erase(it);
    core::log_warn(kTarget,
                   "[recording] {} is reused while its earlier recording still runs; "
                   "cancelling the earlier one",
                   id);
    // superseded is also the worker's abandon flag, through the aliasing pointer made in
    // start_locked; once it is set, take_stopped_recording also refuses this pipeline.
    earlier->superseded.store(true);
    earlier->cancelled->store(true);
    return earlier;
}

// A superseded pipeline only deletes its queued chunk files once its recogniser is
// ended, which takes a moment; this bounds the wait for one that does not.
constexpr auto kSupersededPipelineWait = std::chrono::seconds(5);

// Polls every 5 ms. The deadline is absolute, so start_recording's repeated rounds share one
// budget: true as soon as finished is set, false once the deadline passes.
bool wait_until_finished(const Pipeline& pipeline, std::chrono::steady_clock::time_point until) {
    while (!pipeline.finished.load()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ends the capture and keeps what the transcription needs.
StoppedRecording stop_step(ActiveRecording recording) {
    // stop_microphone consumes the stop sender and the microphone thread handle; the worker, the
    // flag and the pipeline move on untouched.
    stop_microphone(std::move(recording.stop_tx), std::move(recording.microphone_thread));
    return StoppedRecording{std::move(recording.worker), std::move(recording.cancelled),
                            std::move(recording.pipeline)};
}

// Exchanging under the lock hands the recording to exactly one caller. A second stop or cancel
// sees nullopt, and the slow stopping runs after the lock is released.
std::optional<ActiveRecording> take_active() {
    std::lock_guard lock(active_mutex);
    return std::exchange(active_slot.active, std::nullopt);
}

} // namespace

core::OrderedJson to_json(const TranscribeResult& result) {
    core::OrderedJson j = core::OrderedJson::object();
    j["text"] = result.text;
    j["failed_chunks"] = result.failed_chunks;
    return j;
}

// The key is "seconds" while the parameter is seconds_heard.
core::OrderedJson input_ended_payload(const std::string& id, double seconds_heard,
                                      const std::string& error) {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["seconds"] = seconds_heard;
    j["error"] = error;
    return j;
}

// Length is counted in bytes: 230 at most, since 255 - 25 = 230. The check then walks code points.
// Anything below 0x20, or from 0x7F to 0x9F, is a control character. For example, "a/b" gives
// "Invalid recording id: it contains the character '/'". The cast to char only ever meets the
// ASCII characters of kForbidden, so that message byte is exact.
std::string recording_id_problem(std::string_view id) {
    if (id.empty())
        return "Invalid recording id: it is empty";
    if (id.size() > kMaxRecordingIdBytes)
        return fmt::format("Invalid recording id: it is longer than {} bytes",
                           kMaxRecordingIdBytes);
    for (std::size_t pos = 0; pos < id.size();) {
        const core::Utf8Char decoded = core::decode_utf8_at(id, pos);
        const char32_t c = decoded.code_point;
        pos += decoded.length;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return "Invalid recording id: it contains a control character";
        // Path separators and characters reserved in file names, so the id is always one plain
        // name component.
        constexpr std::u32string_view kForbidden = U"/\\:<>\"|?*";
        if (kForbidden.find(c) != std::u32string_view::npos)
            return "Invalid recording id: it contains the character '" +
                   std::string(1, static_cast<char>(c)) + "'";
    }
    return {};
}

// The stable sort keeps chunks of equal index in arrival order. Success text is re-split on
// whitespace, so spacing is normalised. Example: {1:"world"}, {0:" hello  "}, {2:error "x"} gives
// "hello world" with failed_chunks 1. An empty vector gives empty text and no error.
std::expected<TranscribeResult, std::string> merge_chunk_results(std::vector<ChunkResult> results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const ChunkResult& a, const ChunkResult& b) { return a.index < b.index; });
    TranscribeResult merged;
    bool any_success = false;
    // Points into results, which no longer changes after sorting. It is the failure of the lowest
    // index.
    const std::string* first_failure = nullptr;
    for (const auto& r : results) {
        if (!r.result) {
            ++merged.failed_chunks;
            if (!first_failure)
                first_failure = &r.result.error();
            continue;
        }
        any_success = true;
        for (auto word : core::split_whitespace(*r.result)) {
            if (!merged.text.empty())
                merged.text.push_back(' ');
            merged.text.append(word);
        }
    }
    // Only when every chunk failed. A mix of successes and failures returns the text plus the
    // count.
    if (!any_success && first_failure)
        return std::unexpected(*first_failure);
    return merged;
}

namespace {

// start_recording's steps once no earlier pipeline of the id runs; the recording lock is
// held.
std::expected<void, std::string> start_locked(const core::AppPaths& paths, const std::string& id,
                                              InputEndedCallback on_input_ended) {
    // The recogniser and the recorder folder are located before the microphone opens, so a missing
    // one fails with nothing started.
    auto whisper_paths = whisper::locate_whisper(paths);
    if (!whisper_paths)
        return std::unexpected(whisper_paths.error());
    auto dir = audio::recorder_dir(paths);
    if (!dir)
        return std::unexpected(dir.error());
    std::vector<std::filesystem::path> allowed = audio::allowed_recorder_dirs(**dir);

    auto [sample_tx, sample_rx] = core::make_channel<audio::SampleMessage>();
    // If this fails, no thread or pipeline exists yet to undo.
    auto microphone = start_microphone(std::move(sample_tx), std::move(on_input_ended));
    if (!microphone)
        return std::unexpected(microphone.error());

    auto pipeline = std::make_shared<Pipeline>();
    // This one flag is shared by the chunker, the worker, ActiveRecording, StoppedRecording and
    // the Pipeline, so setting it anywhere reaches all of them.
    pipeline->cancelled = std::make_shared<std::atomic<bool>>(false);
    const chunking::CancelFlag& cancelled = pipeline->cancelled;
    auto [chunk_tx, chunk_rx] = core::make_channel<chunking::ChunkMessage>();
    const std::uint32_t sample_rate = microphone->sample_rate;
    WorkerLimits limits;
    // Aliasing constructor: the pointer targets pipeline->superseded but shares ownership of
    // pipeline. Superseding therefore signals abandon to this worker, and the Pipeline lives as
    // long as the worker holds limits.
    limits.abandon = std::shared_ptr<std::atomic<bool>>(pipeline, &pipeline->superseded);

    core::JoinHandle<std::vector<ChunkResult>> worker;
    try {
        core::start_thread([sample_rx = std::move(sample_rx), chunk_tx = std::move(chunk_tx),
                            dir = *dir, id, cancelled, sample_rate]() mutable {
            chunking::chunker_thread_main(std::move(sample_rx), std::move(chunk_tx), std::move(dir),
                                          std::move(id), std::move(cancelled), sample_rate);
        }).detach();
        // The worker holds the recordings folder too: its chunks are reached through it
        // until each is deleted.
        worker = core::start_thread([chunk_rx = std::move(chunk_rx), whisper = *whisper_paths,
                                     allowed = std::move(allowed), recorder = *dir, cancelled,
                                     pipeline, limits = std::move(limits)]() mutable {
            // Declared first in the body, so its destructor marks the pipeline finished only after
            // the worker main has returned or thrown.
            FinishMark mark{pipeline};
            return chunk_worker_thread_main(std::move(chunk_rx), std::move(whisper),
                                            std::move(allowed), std::move(cancelled),
                                            std::move(limits));
        });
    } catch (const std::exception& e) {
        // No thread could be started: the capture ends, and a chunker that did start
        // writes nothing more.
        cancelled->store(true);
        // The pipeline never enters active_slot.pipelines on this path.
        stop_microphone(std::move(microphone->stop_tx), std::move(microphone->microphone_thread));
        return std::unexpected(std::string("failed to spawn thread: ") + e.what());
    }

    core::log_info(kTarget, "[recording] started {} at {} Hz", id, sample_rate);
    // Registered only after both threads started. A later start of this id then finds it until the
    // worker's FinishMark fires.
    active_slot.pipelines[id] = pipeline;
    active_slot.active = ActiveRecording{id,
                                         std::move(microphone->stop_tx),
                                         std::move(microphone->microphone_thread),
                                         std::move(worker),
                                         cancelled,
                                         std::chrono::steady_clock::now(),
                                         pipeline};
    return {};
}

} // namespace

std::expected<void, std::string> start_recording(const core::AppPaths& paths, const std::string& id,
                                                 InputEndedCallback on_input_ended) {
    // Computed once, outside the loop, so however many rounds a start takes, it waits at most five
    // seconds in total.
    const auto give_up = std::chrono::steady_clock::now() + kSupersededPipelineWait;
    for (;;) {
        std::shared_ptr<Pipeline> earlier;
        {
            std::lock_guard lock(active_mutex);
            // An active recording wins over a bad id: that error is reported first.
            if (active_slot.active)
                return std::unexpected(std::string("Recording is already in progress."));
            if (auto problem = recording_id_problem(id); !problem.empty())
                return std::unexpected(problem);
            // The lock is released before waiting, so stop or cancel of other ids can proceed
            // meanwhile. Example: id "a" was stopped but its worker is still transcribing. This
            // round cancels it and waits; the next round prunes it as finished and starts.
            earlier = supersede_earlier_pipeline(active_slot, id);
            if (!earlier)
                return start_locked(paths, id, std::move(on_input_ended));
        }
        // Checked again under the lock: another start may have come meanwhile.
        if (!wait_until_finished(*earlier, give_up))
            return std::unexpected(fmt::format(
                "Recording {} cannot start: its earlier recording under this id has not "
                "finished within {} s",
                id, std::chrono::seconds(kSupersededPipelineWait).count()));
    }
}

std::expected<std::string, std::string> stop_recording() {
    std::optional<ActiveRecording> recording = take_active();
    if (!recording)
        return std::unexpected(std::string("No recording in progress."));
    // Copied before the recording is moved into the blocking task.
    std::string id = recording->id;
    auto stopped = core::Runtime::global()
                       .run_blocking_task([r = std::move(*recording)]() mutable {
                           return stop_step(std::move(r));
                       })
                       .await();
    if (!stopped)
        return std::unexpected(stopped.error());
    {
        std::lock_guard lock(stopped_mutex);
        if (!stopped_recordings)
            stopped_recordings.emplace();
        // An entry of the same id is replaced; its worker runs on detached.
        stopped_recordings->insert_or_assign(id, std::move(*stopped));
    }
    return id;
}

// With nothing active it still succeeds, so repeated cancels are harmless.
std::expected<void, std::string> cancel_recording() {
    std::optional<ActiveRecording> recording = take_active();
    if (!recording)
        return {};
    // Set before the capture stops, so the chunker writes nothing more while the microphone winds
    // down.
    recording->cancelled->store(true);
    auto elapsed = std::chrono::steady_clock::now() - recording->started_at;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // The elapsed time is split into whole seconds plus a nanosecond remainder for the float.
    // Example: 2.345 s gives 2 + 345000000/1e9 = 2.345, logged as "2.3s".
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
    core::log_info(kTarget, "[recording] cancelled {} after {:.1f}s", recording->id, seconds);
    auto done = core::Runtime::global()
                    .run_blocking_task([r = std::move(*recording)]() mutable {
                        StoppedRecording stopped = stop_step(std::move(r));
                        // The same flag as the one set above, reached through StoppedRecording;
                        // nothing is filed, so the worker is left to finish cancelled.
                        stopped.cancelled->store(true);
                    })
                    .await();
    if (!done)
        return std::unexpected(done.error());
    return {};
}

std::expected<StoppedRecording, std::string> take_stopped_recording(const std::string& id) {
    std::optional<StoppedRecording> taken;
    {
        std::lock_guard lock(stopped_mutex);
        if (stopped_recordings) {
            if (auto it = stopped_recordings->find(id); it != stopped_recordings->end()) {
                // The entry is removed even when it is then refused as superseded, so it cannot be
                // taken twice.
                taken = std::move(it->second);
                stopped_recordings->erase(it);
            }
        }
    }
    // A superseded pipeline is reported as absent. Example: stop "a", start "a" again, then
    // transcribe "a" gives "No stopped recording a".
    if (!taken || taken->pipeline->superseded.load())
        return std::unexpected("No stopped recording " + id);
    return std::move(*taken);
}

std::expected<void, std::string> discard_recording(const std::string& id) {
    auto stopped = take_stopped_recording(id);
    if (!stopped)
        return std::unexpected(stopped.error());
    // No join here: take_stopped_recording already removed the entry, and the handle goes out of
    // scope with stopped.
    stopped->cancelled->store(true);
    return {}; // the worker runs on detached and deletes what is left
}

// There are three failure layers: the blocking task's own error, a worker body that did not return
// (join yields nothing), and merge_chunk_results when every chunk failed.
std::expected<TranscribeResult, std::string> transcribe_recording(const std::string& id) {
    auto stopped = take_stopped_recording(id);
    if (!stopped)
        return std::unexpected(stopped.error());
    auto joined = core::Runtime::global()
                      .run_blocking_task(
                          [worker = std::move(stopped->worker)]() mutable { return worker.join(); })
                      .await();
    if (!joined)
        return std::unexpected(joined.error());
    if (!*joined)
        return std::unexpected(std::string("Transcription worker panicked"));
    auto merged = merge_chunk_results(std::move(**joined));
    if (!merged)
        return std::unexpected(merged.error());
    // This warning is reached only when at least one chunk succeeded; otherwise merge returned the
    // error.
    if (merged->failed_chunks > 0)
        core::log_warn(kTarget, "[recording] {} chunk(s) of {} failed to transcribe",
                       merged->failed_chunks, id);
    return merged;
}

} // namespace quilm::recording
