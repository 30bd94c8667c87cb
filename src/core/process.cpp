// The platform-independent half of the child-process layer: line reading over a pipe,
// the run-to-completion helper and status texts.
#include "core/process.hpp"

#include <cstring>
#include <fmt/format.h>

namespace quilm::core {

std::string describe_exit_status(const ExitStatus& status) {
    if (status.code)
        return fmt::format("exit code {}", *status.code);
#ifdef _WIN32
    return fmt::format("killed by signal {}", status.signal);
#else
    const char* name = ::sigabbrev_np(status.signal);
    if (!name)
        return fmt::format("killed by signal {}", status.signal);
    return fmt::format("killed by signal {} (SIG{})", status.signal, name);
#endif
}

PipeReader::PipeReader(PipeReader&& other) noexcept
    : handle_(other.handle_), pending_(std::move(other.pending_)), at_end_(other.at_end_) {
    other.handle_ = kInvalid;
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        pending_ = std::move(other.pending_);
        at_end_ = other.at_end_;
        other.handle_ = kInvalid;
    }
    return *this;
}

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
        char buffer[4096];
        auto n = read_some(buffer, sizeof buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            at_end_ = true;
        else
            pending_.append(buffer, *n);
    }
}

std::expected<std::string, std::string> PipeReader::read_to_end() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[16384];
    while (!at_end_) {
        auto n = read_some(buffer, sizeof buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            at_end_ = true;
        else
            out.append(buffer, *n);
    }
    return out;
}

void append_windows_argument(std::wstring& line, std::wstring_view arg) {
    if (!line.empty())
        line.push_back(L' ');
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
    auto child = Child::start(command.own_group());
    if (!child)
        return std::unexpected(child.error());
    return child->wait_with_bounded_output(bounds);
}

} // namespace quilm::core
