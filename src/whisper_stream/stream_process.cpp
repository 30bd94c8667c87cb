// The real streaming recogniser as a child program: standard output piped to the reader,
// standard error to the null device so it can never fill up and stall the child.
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "whisper_stream/live_stream.hpp"

#include <cstring>

namespace quilm::whisper_stream {

namespace {

// Bytes read but not yet used lie in buffer_ between begin_ and end_. A line can span several
// reads and is built in current until its line feed arrives.
class OutputLines : public LineSource {
public:
    explicit OutputLines(ReadSome read) : read_(std::move(read)) {}

    Status read_line(std::string& line) override {
        std::string current;
        for (;;) {
            // The buffer is refilled only once it has been fully used.
            if (begin_ == end_) {
                if (at_end_)
                    break;
                auto n = read_(buffer_, sizeof buffer_);
                // begin_ still equals end_, so the next call reads again; the partial line built
                // so far is discarded with current.
                if (!n) {
                    // The bytes of this line read so far are gone; after too many failed
                    // reads in a row the output counts as ended, so the reader never spins.
                    if (++failed_reads_ >= kMaxFailedReadsInARow)
                        return Status::End;
                    return Status::Invalid;
                }
                // Only failures in a row count: for example, 15 failures, a good read, then 15
                // more never reach 16.
                failed_reads_ = 0;
                // A read of zero bytes marks the end; at_end_ stays set, so every later call
                // returns End at once.
                if (*n == 0) {
                    at_end_ = true;
                    break;
                }
                begin_ = 0;
                end_ = *n;
            }
            const char* from = buffer_ + begin_;
            // Searches only the unread part of the buffer; the line feed itself is skipped over
            // below and never enters the line.
            const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
            if (!nl) {
                current.append(from, end_ - begin_);
                begin_ = end_;
                continue;
            }
            current.append(from, static_cast<std::size_t>(nl - from));
            begin_ += static_cast<std::size_t>(nl - from) + 1;
            return finish(current, line);
        }
        // Output that ends without a final line feed still yields its last line; a line that is
        // already empty at the end gives End. An empty line between two line feeds, by contrast,
        // comes back as an empty Line.
        if (current.empty())
            return Status::End;
        return finish(current, line);
    }

private:
    static constexpr int kMaxFailedReadsInARow = 16;

    // Only one carriage return directly before the line feed is removed. An invalid line leaves
    // the caller's string unchanged, and that line is lost.
    static Status finish(std::string& current, std::string& line) {
        if (!current.empty() && current.back() == '\r')
            current.pop_back();
        if (!core::is_valid_utf8(current))
            return Status::Invalid;
        line = std::move(current);
        return Status::Line;
    }

    ReadSome read_;
    char buffer_[8192];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    int failed_reads_ = 0;
};

class ChildHandle : public StreamChild {
public:
    explicit ChildHandle(core::Child child) : child_(std::move(child)) {}
    // Errors from kill and wait are both discarded; waiting after the kill still collects the
    // child even when the kill failed because it had already exited.
    void terminate_and_wait() override {
        (void)child_.kill();
        (void)child_.wait();
    }

private:
    core::Child child_;
};

} // namespace

std::unique_ptr<LineSource> output_lines(ReadSome read) {
    return std::make_unique<OutputLines>(std::move(read));
}

StreamLauncher process_stream_launcher() {
    return [](const std::filesystem::path& program,
              const std::vector<std::string>& args) -> std::expected<StartedStream, std::string> {
        core::ProcessCommand command(program);
        for (const auto& a : args)
            command.arg(std::string_view(a));
        // Standard input is inherited rather than redirected, and standard error goes to the null
        // device.
        command.stdin_mode(core::Stdio::Inherit)
            .stdout_mode(core::Stdio::Pipe)
            .stderr_mode(core::Stdio::Null)
            .no_window();
        auto child = core::Child::start(command);
        if (!child)
            return std::unexpected(child.error());
        StartedStream started;
        // When the standard output cannot be taken, output stays null, and LiveStream::start then
        // terminates the child.
        if (auto out = child->take_stdout()) {
            // The reader is held through a shared_ptr, so every copy of the std::function reads
            // the same pipe.
            auto pipe = std::make_shared<core::PipeReader>(std::move(*out));
            started.output = output_lines(
                [pipe](char* buffer, std::size_t size) { return pipe->read_some(buffer, size); });
        }
        // The child is moved in only after its standard output was taken from it.
        started.child = std::make_unique<ChildHandle>(std::move(*child));
        return started;
    };
}

} // namespace quilm::whisper_stream
