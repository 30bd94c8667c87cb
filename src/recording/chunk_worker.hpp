// The chunk-worker thread of one recording: it takes each chunk file from the chunk
// channel as soon as it is cut, runs the recogniser on it and deletes it through the
// guarded delete, so transcription runs while the user speaks. Once the recording is
// cancelled it deletes the chunks still coming without transcribing them.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chunking/chunker.hpp"
#include "whisper/whisper.hpp"

namespace quilm::recording {

// One transcribed chunk: its cleaned text, or the failure's message.
struct ChunkResult {
    std::size_t index = 0;
    std::expected<std::string, std::string> result;
};

// How the worker runs the recogniser: the time limit of each run by the chunk's length,
// and a flag that ends a run at once (its recording was replaced).
struct WorkerLimits {
    whisper::TimeLimitRule time_limit = whisper::kRecogniserTimeLimit;
    std::shared_ptr<std::atomic<bool>> abandon;
};

// Handles every chunk until the channel is closed; the results in arrival (index)
// order. A chunk the chunker could not write counts as failed with its write error, and
// so does a chunk whose recogniser passed its time limit.
std::vector<ChunkResult> chunk_worker(chunking::ChunkReceiver chunk_rx,
                                      const whisper::WhisperPaths& paths,
                                      const std::vector<std::filesystem::path>& allowed_dirs,
                                      const chunking::CancelFlag& cancelled,
                                      const WorkerLimits& limits = {});

std::vector<ChunkResult> chunk_worker_thread_main(chunking::ChunkReceiver chunk_rx,
                                                  whisper::WhisperPaths paths,
                                                  std::vector<std::filesystem::path> allowed_dirs,
                                                  chunking::CancelFlag cancelled,
                                                  WorkerLimits limits = {});

} // namespace quilm::recording
