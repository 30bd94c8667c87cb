// One dictation from start to result. start_recording opens the microphone and starts the
// pipeline: microphone thread -> sample channel -> chunker thread (WAV chunk files in the
// recorder folder) -> chunk channel -> chunk-worker thread (recogniser per chunk).
// stop_recording ends the capture and files the recording by id; transcribe_recording
// waits for the worker and joins the chunk texts; cancel_recording and
// discard_recording drop a recording so that its chunks are deleted untranscribed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunking/chunker.hpp"
#include "core/command.hpp"
#include "core/paths.hpp"
#include "core/thread.hpp"
#include "recording/chunk_worker.hpp"
#include "recording/microphone.hpp"

namespace quilm::recording {

// What outlives the commands of one recording's pipeline: its cancel flag, and whether
// the chunk worker (and so the chunker before it) has finished with the chunk files.
struct Pipeline {
    chunking::CancelFlag cancelled;
    std::atomic<bool> finished{false};
    // Set when a new recording reuses the id while this one still ran: this one was
    // cancelled for it, its running recogniser is ended, and it can no longer be
    // transcribed or discarded.
    std::atomic<bool> superseded{false};
};

struct ActiveRecording {
    std::string id;
    StopSender stop_tx;
    core::JoinHandle<void> microphone_thread;
    core::JoinHandle<std::vector<ChunkResult>> worker;
    chunking::CancelFlag cancelled;
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<Pipeline> pipeline;
};

struct StoppedRecording {
    core::JoinHandle<std::vector<ChunkResult>> worker;
    chunking::CancelFlag cancelled;
    std::shared_ptr<Pipeline> pipeline;
};

struct TranscribeResult {
    std::string text;
    std::size_t failed_chunks = 0;
};

core::OrderedJson to_json(const TranscribeResult& result);

// The longest id whose chunk file names "{id}-{index:04}.wav" fit in a file name of 255
// bytes for any chunk index (up to 20 digits).
inline constexpr std::size_t kMaxRecordingIdBytes = 255 - (1 + 20 + 4);

// Empty when the id can stand as a plain file-name component of every chunk name; else
// the problem.
std::string recording_id_problem(std::string_view id);

// Sorts by index and joins every word of the successes with single blanks; when nothing
// succeeded and something failed, the first failure's message.
std::expected<TranscribeResult, std::string> merge_chunk_results(std::vector<ChunkResult> results);

// `on_input_ended` is told when the microphone's input ends during the recording.
std::expected<void, std::string> start_recording(const core::AppPaths& paths, const std::string& id,
                                                 InputEndedCallback on_input_ended = {});

// The event that tells the front end that the input of the recording `id` ended during the
// recording, and its payload: {"id", "seconds" (heard before it ended), "error"}.
inline constexpr std::string_view kInputEndedEvent = "recording-input-ended";
core::OrderedJson input_ended_payload(const std::string& id, double seconds_heard,
                                      const std::string& error);
// The stopped recording's id.
std::expected<std::string, std::string> stop_recording();
std::expected<void, std::string> cancel_recording();
std::expected<void, std::string> discard_recording(const std::string& id);
std::expected<TranscribeResult, std::string> transcribe_recording(const std::string& id);

// Removes the stopped recording of the id; "No stopped recording {}" when there is none.
std::expected<StoppedRecording, std::string> take_stopped_recording(const std::string& id);

// start_recording, stop_recording, cancel_recording, discard_recording,
// transcribe_recording.
void register_commands(core::CommandTable& table);

} // namespace quilm::recording
