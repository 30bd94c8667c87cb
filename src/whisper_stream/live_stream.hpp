// The live stream: the streaming recogniser runs as a child program that captures the
// microphone itself; a reader thread turns its output lines into "whisper-stream-chunk"
// events. One stream at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"

namespace quilm::whisper_stream {

// The child's standard output, read line by line.
class LineSource {
public:
    enum class Status { Line, Invalid, End };
    virtual ~LineSource() = default;
    // One line without its line feed (and a carriage return before it).
    virtual Status read_line(std::string& line) = 0;
};

// Reads what the child's output has next into the buffer: how many bytes (0 at the end of
// the output), or the error text of a failed read.
using ReadSome =
    std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)>;
// The lines of such an output, read through a buffer of 8,192 bytes. A line that is not
// UTF-8, and one that a failed read broke off (the bytes of it read so far), is Invalid:
// that line is gone and the next read goes on after it. Reads that keep failing end the
// output.
std::unique_ptr<LineSource> output_lines(ReadSome read);

// The running child itself.
class StreamChild {
public:
    virtual ~StreamChild() = default;
    // Terminates the child and waits for it; errors are ignored.
    virtual void terminate_and_wait() = 0;
};

struct StartedStream {
    std::unique_ptr<StreamChild> child;
    std::unique_ptr<LineSource> output; // null when the output could not be taken
};

using StreamLauncher = std::function<std::expected<StartedStream, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args)>;
using EventSink = std::function<void(const std::string& event, const core::OrderedJson& payload)>;

struct StreamPaths {
    std::filesystem::path binary;
    std::filesystem::path model;
};

StreamPaths stream_paths(const core::AppPaths& paths);
std::vector<std::string> stream_arguments(const std::filesystem::path& model);

class LiveStream {
public:
    LiveStream(StreamLauncher launcher, EventSink events);
    ~LiveStream();

    // True when both the streaming recogniser and the model exist.
    static bool available(const StreamPaths& paths);
    std::expected<void, std::string> start(const StreamPaths& paths);
    // The accumulated text of the stream it ends.
    std::expected<std::string, std::string> stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The launcher that starts the real child program.
StreamLauncher process_stream_launcher();

void register_commands(core::CommandTable& table);

} // namespace quilm::whisper_stream
