// The platform-independent half of the child-process layer: a child's lifetime (it is
// killed and reaped when dropped running, its status is kept once reaped), reading its
// outputs to their ends or within bounds, line reading over a pipe, the run helpers and
// status texts. The system calls are in process_posix.cpp and process_windows.cpp.
#include "core/process.hpp"
#include "core/process_system.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace quilm::core {

std::string describe_exit_status(const ExitStatus& status) {
    if (status.code)
        return fmt::format("exit code {}", *status.code);
#ifdef _WIN32
    return fmt::format("killed by signal {}", status.signal);
#else
    // `sigabbrev_np` gives the name without its SIG prefix, or null for a number it does not know,
    // which falls back to the bare number.
    const char* name = ::sigabbrev_np(status.signal);
    if (!name)
        return fmt::format("killed by signal {}", status.signal);
    return fmt::format("killed by signal {} (SIG{})", status.signal, name);
#endif
}

PipeReader::PipeReader(PipeReader&& other) noexcept
    : handle_(other.handle_), pending_(std::move(other.pending_)), at_end_(other.at_end_) {
    // The moved-from reader gets `kInvalid`, so its destructor closes nothing; buffered bytes and
    // the end flag move with the handle.
    other.handle_ = kInvalid;
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        // This reader's own handle is closed before it takes the other's.
        close();
        handle_ = other.handle_;
        pending_ = std::move(other.pending_);
        at_end_ = other.at_end_;
        other.handle_ = kInvalid;
    }
    return *this;
}

// A line is cut from `pending_` before the pipe is read again; "a\r\nb" then the end gives "a",
// then "b", then nullopt.
std::expected<std::optional<std::string>, std::string> PipeReader::read_line() {
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (at_end_) {
            if (pending_.empty())
                return std::nullopt;
            std::string line = std::move(pending_);
            pending_.clear();
            return line;
        }
        if (auto filled = fill(); !filled)
            return std::unexpected(filled.error());
    }
}

// Includes whatever `read_line` left buffered.
std::expected<std::string, std::string> PipeReader::read_to_end() {
    while (!at_end_)
        if (auto filled = fill(); !filled)
            return std::unexpected(filled.error());
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
}

std::expected<void, std::string> PipeReader::fill() {
    char buffer[16384];
    // One blocking read of up to 16384 bytes; a result of 0 marks the end and appends nothing.
    auto n = read_some(buffer, sizeof buffer);
    if (!n)
        return std::unexpected(n.error());
    if (*n == 0)
        at_end_ = true;
    else
        pending_.append(buffer, *n);
    return {};
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // A running child being replaced is killed and reaped first, as in the destructor; errors
        // from either are ignored.
        if (impl_ && !impl_->status) {
            (void)kill();
            (void)wait();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    if (impl_ && !impl_->status) {
        (void)kill();
        (void)wait();
    }
}

std::uint32_t Child::id() const {
    return static_cast<std::uint32_t>(impl_->system.pid);
}

std::optional<PipeReader> Child::take_stdout() {
    // The exchange leaves nullopt, so a second take gets nothing.
    return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(impl_->err, std::nullopt);
}

std::expected<void, std::string> Child::kill() {
    // After the child is reaped its id may belong to another process: never signal it.
    if (impl_->status)
        return {};
    return kill_child(impl_->system);
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (impl_->status)
        return *impl_->status;
    // Our ends of the pipes are closed first, so a child blocked writing to a full pipe
    // sees a broken pipe instead of waiting for us forever.
    impl_->out.reset();
    impl_->err.reset();
    auto status = reap_child(impl_->system);
    if (!status)
        return std::unexpected(status.error());
    // The status is kept, so later `wait`, `try_wait` and `kill` calls never touch the reaped id.
    impl_->status = *status;
    return *status;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (impl_->status)
        return impl_->status;
    auto status = try_reap_child(impl_->system);
    if (!status)
        return std::unexpected(status.error());
    // The status is stored only once the child has ended.
    if (*status)
        impl_->status = **status;
    return *status;
}

// A limit of 0 means none. Standard output is all or nothing: with limit 10, 8 bytes held and a
// 5-byte chunk, the chunk is refused and `over` set. Standard error keeps what fits, 2 of those 5
// bytes, and sets `cut`.
bool OutputSink::take(std::string_view chunk) {
    if (is_stdout) {
        if (limit && text.size() + chunk.size() > limit) {
            over = true;
            return false;
        }
        text.append(chunk);
        return true;
    }
    // `limit - text.size()` cannot underflow, since standard error never appends past the limit.
    std::size_t room = limit ? limit - text.size() : chunk.size();
    text.append(chunk.substr(0, room));
    if (chunk.size() > room)
        cut = true;
    return true;
}

std::expected<ProcessOutput, std::string> Child::wait_with_output() {
    OutputSink out_sink(0, true);
    OutputSink err_sink(0, false);
    {
        // The reader lives in its own block, so both pipes are gone before `wait` reaps the child.
        OutputReader reader(take_stdout(), take_stderr(), out_sink, err_sink);
        while (!reader.ended()) {
            if (auto read = reader.wait(std::nullopt); !read)
                return std::unexpected(read.error());
        }
    }
    auto status = wait();
    if (!status)
        return std::unexpected(status.error());
    return ProcessOutput{*status, std::move(out_sink.text), std::move(err_sink.text)};
}

std::expected<BoundedOutput, std::string> Child::wait_with_bounded_output(const RunBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    BoundedOutput result;
    auto deadline =
        bounds.time_limit.count() > 0 ? Clock::now() + bounds.time_limit : Clock::time_point::max();
    OutputSink out_sink(bounds.max_stdout, true);
    OutputSink err_sink(bounds.max_stderr, false);
    std::optional<std::string> failure;
    {
        OutputReader reader(take_stdout(), take_stderr(), out_sink, err_sink);
        bool exited = false;
        for (;;) {
            if (bounds.abandon && bounds.abandon->load()) {
                result.end = RunEnd::Abandoned;
                break;
            }
            if (out_sink.over) {
                result.end = RunEnd::StdoutTooLong;
                break;
            }
            if (!exited && child_has_exited(impl_->system)) {
                exited = true;
                // Once the exit is first seen, the deadline shrinks to at most the grace from now:
                // with 10 s left and a 2000 ms grace, the outputs have 2 s to end.
                deadline = std::min(deadline, Clock::now() + bounds.output_grace);
            }
            if (exited && reader.ended())
                break;
            const auto now = Clock::now();
            if (now >= deadline) {
                // Past the deadline, a child that has exited but still holds its outputs open is
                // told apart from one still running.
                result.end = exited ? RunEnd::OutputHeld : RunEnd::TimedOut;
                break;
            }
            // Short turns, so that an exit or the abandon flag is seen soon.
            const auto turn = std::min<Clock::duration>(
                deadline - now, reader.ended() ? milliseconds(5) : milliseconds(50));
            // Rounding up makes a turn of 0.3 ms wait 1 ms, not 0, so the loop does not spin.
            if (auto read = reader.wait(std::chrono::ceil<milliseconds>(turn)); !read) {
                failure = read.error();
                break;
            }
        }
        // Whatever is left of the run goes before the child is reaped.
        (void)kill();
        reader.finish();
    }
    // The child is reaped even after a read failure, and that failure is reported ahead of the
    // wait's own result.
    auto status = wait();
    if (failure)
        return std::unexpected(*failure);
    if (!status)
        return std::unexpected(status.error());
    result.status = *status;
    result.stdout_bytes = std::move(out_sink.text);
    result.stderr_bytes = std::move(err_sink.text);
    result.stderr_cut = err_sink.cut;
    return result;
}

void append_windows_argument(std::wstring& line, std::wstring_view arg) {
    if (!line.empty())
        line.push_back(L' ');
    // An argument with no blank, tab, newline, vertical tab or quote goes in as is; an empty one
    // is still quoted.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(arg);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A run of n backslashes before a quote becomes 2n+1, before any other character it stays
        // n: x\"y becomes "x\\\"y".
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

std::expected<ProcessOutput, std::string> run_process_to_completion(const ProcessCommand& command) {
    auto child = Child::start(command);
    if (!child)
        return std::unexpected(child.error());
    return child->wait_with_output();
}

std::expected<BoundedOutput, std::string> run_process_bounded(ProcessCommand command,
                                                              const RunBounds& bounds) {
    // The group flag is set on the by-value copy, so the kill at the end of the bounded run
    // reaches everything the child started.
    auto child = Child::start(command.own_group());
    if (!child)
        return std::unexpected(child.error());
    return child->wait_with_bounded_output(bounds);
}

} // namespace quilm::core
