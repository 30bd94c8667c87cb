/*
 * Drains one recording's chunk channel until it closes, turning each chunk into a ChunkResult in
 * the order received. A chunk that arrives after cancellation is deleted untranscribed and gets no
 * result. A chunk with a write error has its partial file deleted and is recorded as failed. Any
 * other chunk goes through the recogniser under a time limit scaled by its length, together with
 * the abandon flag.
 */
#include "recording/chunk_worker.hpp"

#include "audio/recorder_folder.hpp"
#include "core/log.hpp"

namespace quilm::recording {

namespace {
constexpr const char* kTarget = "quilm_desktop_lib::recording";

void delete_untranscribed(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& allowed_dirs) {
    // A failed delete is only logged; the loop goes on with the next chunk.
    if (auto deleted = audio::safe_delete_recording(path, allowed_dirs); !deleted)
        core::log_warn(kTarget, "[audio] Cleanup failed: {}", deleted.error());
}
} // namespace

std::vector<ChunkResult> chunk_worker(chunking::ChunkReceiver chunk_rx,
                                      const whisper::WhisperPaths& paths,
                                      const std::vector<std::filesystem::path>& allowed_dirs,
                                      const chunking::CancelFlag& cancelled,
                                      const WorkerLimits& limits) {
    std::vector<ChunkResult> results;
    while (auto chunk = chunk_rx.recv()) {
        // The flag is read per chunk, so a late cancellation still leaves results for earlier
        // chunks, and results can be fewer than the chunks cut.
        if (cancelled->load()) {
            delete_untranscribed(chunk->path, allowed_dirs);
            continue;
        }
        std::expected<std::string, std::string> outcome;
        if (chunk->write_error) {
            // Whatever part of the file was written goes too.
            delete_untranscribed(chunk->path, allowed_dirs);
            outcome = std::unexpected(*chunk->write_error);
        } else {
            // The limit is computed per chunk: a longer chunk gets the longer limit that for_audio
            // derives from its seconds.
            whisper::RunControl control{limits.time_limit.for_audio(chunk->seconds),
                                        limits.abandon.get()};
            outcome = whisper::transcribe_and_cleanup(chunk->path, allowed_dirs, paths, control);
        }
        if (!outcome)
            core::log_error(kTarget, "[recording] chunk {} failed: {}", chunk->index,
                            outcome.error());
        results.push_back(ChunkResult{chunk->index, std::move(outcome)});
    }
    return results;
}

std::vector<ChunkResult> chunk_worker_thread_main(chunking::ChunkReceiver chunk_rx,
                                                  whisper::WhisperPaths paths,
                                                  std::vector<std::filesystem::path> allowed_dirs,
                                                  chunking::CancelFlag cancelled,
                                                  WorkerLimits limits) {
    // The by-value parameters live for the whole call, so the references chunk_worker takes to
    // paths, allowed_dirs and cancelled stay valid while it runs.
    return chunk_worker(std::move(chunk_rx), paths, allowed_dirs, cancelled, limits);
}

} // namespace quilm::recording
