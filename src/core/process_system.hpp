// What the platform files (process_posix.cpp, process_windows.cpp) give the shared half
// of `Child` in process.cpp: the process as the system knows it, the calls that end and
// reap it, and a reader of its piped outputs. Internal to core.
#pragma once

#include "core/process.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::core {

#ifdef _WIN32
// The process and, for a child of its own group, its job object (both HANDLEs, closed on
// destruction).
struct SystemChild {
    void* process = nullptr;
    void* job = nullptr;
    std::uint32_t pid = 0;
    SystemChild() = default;
    SystemChild(const SystemChild&) = delete;
    SystemChild& operator=(const SystemChild&) = delete;
    ~SystemChild();
};
#else
struct SystemChild {
    int pid = -1;
    bool own_group = false; // the leader of a process group of its own
};
#endif

struct Child::Impl {
    SystemChild system;
    std::optional<ExitStatus> status; // set once the child is reaped
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
};

// Ends the child, and its group when it has one, at once. Only called while the child
// is not reaped.
std::expected<void, std::string> kill_child(SystemChild& child);
// Waits for the child to end and reaps it.
std::expected<ExitStatus, std::string> reap_child(SystemChild& child);
// Reaps the child when it has ended; nullopt while it runs.
std::expected<std::optional<ExitStatus>, std::string> try_reap_child(SystemChild& child);
// Whether the child has ended, leaving it unreaped, so its group is still ours to signal.
bool child_has_exited(SystemChild& child);

// What is kept of one output of a child: all of it, or what fits in `limit` (0: no
// limit). Standard output beyond its limit ends a run; standard error beyond it is
// dropped.
struct OutputSink {
    OutputSink(std::size_t limit, bool is_stdout) : limit(limit), is_stdout(is_stdout) {}

    std::size_t limit;
    bool is_stdout;
    std::string text;
    bool cut = false;              // standard error passed its limit
    std::atomic<bool> over{false}; // standard output passed its limit
    // Keeps what fits of a chunk read; false when standard output passed its limit, and
    // then nothing of the chunk is kept.
    bool take(std::string_view chunk);
};

// Reads a child's standard output and error together into their sinks, so that neither
// pipe can fill up and stall the child: with poll on POSIX, with a thread a pipe on
// Windows (anonymous pipes have no overlapped reads there).
class OutputReader {
public:
    OutputReader(std::optional<PipeReader> out, std::optional<PipeReader> err, OutputSink& out_sink,
                 OutputSink& err_sink);
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader();

    // Both outputs have ended (or their reading stopped: a read failed, standard output
    // passed its limit).
    bool ended() const;
    // Takes what arrives within `turn` (nullopt: until some output comes or ends); the
    // error is the system's text for a read that failed.
    std::expected<void, std::string> wait(std::optional<std::chrono::milliseconds> turn);
    // Closes the pipes; once the child's group is killed, whatever still read them has
    // ended (on Windows the reading threads are joined).
    void finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace quilm::core
