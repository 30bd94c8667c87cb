// Child programs: started from a program path and an argument list (never through a
// shell), with each standard stream set to the null device, inherited, or a pipe. Pipe
// ends are never inherited by other children, so several children can run at once
// without one keeping another's output open. A child ended by a signal has no exit
// code and counts as failed. A `Child` that is dropped while it runs is killed and
// reaped. A child started in a group of its own (a process group; a job object on
// Windows) is ended together with everything it started. What is the same on every
// system is in process.cpp; the system calls are in process_posix.cpp and
// process_windows.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::core {

using NativeString = std::filesystem::path::string_type;

enum class Stdio { Null, Inherit, Pipe };

struct ExitStatus {
    std::optional<int> code; // none when the child was ended by a signal
    int signal = 0;
    bool success() const { return code && *code == 0; }
};

// "exit code 1" or "killed by signal 9 (SIGKILL)".
std::string describe_exit_status(const ExitStatus& status);

class ProcessCommand {
public:
    explicit ProcessCommand(std::filesystem::path program) : program_(std::move(program)) {}

    // A UTF-8 text argument.
    ProcessCommand& arg(std::string_view text) {
        std::u8string u8(text.begin(), text.end());
        args_.push_back(std::filesystem::path(u8).native());
        return *this;
    }
    // A path argument, passed exactly as the system holds it (not through a text form).
    ProcessCommand& arg(const std::filesystem::path& path) {
        args_.push_back(path.native());
        return *this;
    }
    ProcessCommand& arg(const char* text) { return arg(std::string_view(text)); }

    ProcessCommand& stdin_mode(Stdio mode) {
        stdin_ = mode;
        return *this;
    }
    ProcessCommand& stdout_mode(Stdio mode) {
        stdout_ = mode;
        return *this;
    }
    ProcessCommand& stderr_mode(Stdio mode) {
        stderr_ = mode;
        return *this;
    }
    // Windows: start with CREATE_NO_WINDOW, so a console program opens no window.
    ProcessCommand& no_window(bool on = true) {
        no_window_ = on;
        return *this;
    }
    // Starts the child in a group of its own, so that killing it kills everything it
    // started too.
    ProcessCommand& own_group(bool on = true) {
        own_group_ = on;
        return *this;
    }

    const std::filesystem::path& program() const { return program_; }
    const std::vector<NativeString>& args() const { return args_; }
    Stdio stdin_mode() const { return stdin_; }
    Stdio stdout_mode() const { return stdout_; }
    Stdio stderr_mode() const { return stderr_; }
    bool no_window() const { return no_window_; }
    bool own_group() const { return own_group_; }

private:
    std::filesystem::path program_;
    std::vector<NativeString> args_;
    Stdio stdin_ = Stdio::Inherit;
    Stdio stdout_ = Stdio::Inherit;
    Stdio stderr_ = Stdio::Inherit;
    bool no_window_ = false;
    bool own_group_ = false;
};

// The parent's end of one output pipe of a child. Move-only; closes on destruction.
class PipeReader {
public:
    PipeReader() = default;
    explicit PipeReader(std::intptr_t handle) : handle_(handle) {}
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { close(); }

    // Up to `size` bytes; 0 at the end of the stream. Blocks until some arrive.
    std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size);
    // The next line without its "\n" or "\r\n"; a last line without a line break is
    // returned too; nullopt at the end of the stream.
    std::expected<std::optional<std::string>, std::string> read_line();
    // Everything up to the end of the stream.
    std::expected<std::string, std::string> read_to_end();

    bool is_open() const { return handle_ != kInvalid; }
    std::intptr_t native_handle() const { return handle_; }
    void close();

    static constexpr std::intptr_t kInvalid = -1;

private:
    // Reads what the pipe has next onto `pending_`, or notes its end.
    std::expected<void, std::string> fill();

    std::intptr_t handle_ = kInvalid;
    std::string pending_;
    bool at_end_ = false;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// What a bounded run may take.
struct RunBounds {
    // From the start until the child has exited and both outputs have ended.
    std::chrono::milliseconds time_limit{0};
    // Once the child has exited, how long whatever it started may keep its outputs open.
    std::chrono::milliseconds output_grace{2000};
    // Standard output beyond this ends the run; standard error beyond it is read and
    // dropped.
    std::size_t max_stdout = 0;
    std::size_t max_stderr = 0;
    // When set (by another thread), the run is ended at once.
    const std::atomic<bool>* abandon = nullptr;
};

enum class RunEnd {
    Completed,     // the child exited and its outputs ended
    TimedOut,      // the time limit passed while the child ran
    OutputHeld,    // the child exited, but its outputs stayed open past the grace
    StdoutTooLong, // standard output passed max_stdout
    Abandoned,     // the abandon flag was set
};

struct BoundedOutput {
    RunEnd end = RunEnd::Completed;
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stderr_cut = false; // standard error passed max_stderr; the rest was dropped
};

class Child {
public:
    // Starts the program; the error is the system's text ("... (os error N)").
    static std::expected<Child, std::string> start(const ProcessCommand& command);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::uint32_t id() const;

    // The parent's ends of the pipes asked for; each can be taken once.
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Ends the child at once (SIGKILL; TerminateProcess). Succeeds when it has already
    // ended.
    std::expected<void, std::string> kill();
    // Waits for the child to end; later calls give the same status.
    std::expected<ExitStatus, std::string> wait();
    // The status when the child has ended, nullopt while it runs.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Reads the piped standard output and error together, to their ends, then waits.
    std::expected<ProcessOutput, std::string> wait_with_output();
    // The same within the bounds. Whenever the run ends (a bound passed or not), the
    // child and everything it started are killed before the child is reaped, so nothing
    // of the run outlives it.
    std::expected<BoundedOutput, std::string> wait_with_bounded_output(const RunBounds& bounds);

    struct Impl;

private:
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Appends one argument to a Windows command line (after a blank when the line is not
// empty) so that the Microsoft C runtime's parser reads it back unchanged: an argument
// that is empty or holds blanks or quotes is quoted, a quote is escaped with a backslash,
// and backslashes are doubled only where they come before a quote.
void append_windows_argument(std::wstring& line, std::wstring_view arg);

// Starts the program with the given stream modes, reads its piped output to the end and
// waits for it. The error is the system's text for a child that could not be started.
std::expected<ProcessOutput, std::string> run_process_to_completion(const ProcessCommand& command);

// Starts the program in a group of its own and runs it within the bounds. The error is
// the system's text for a child that could not be started.
std::expected<BoundedOutput, std::string> run_process_bounded(ProcessCommand command,
                                                              const RunBounds& bounds);

#ifndef _WIN32
// The process's own files and the children it starts for itself are the user's alone; the
// programs it starts for the user (a browser, a file manager) get the umask of the session
// that started it, so their files are made as the user's other programs make them.
// use_private_umask sets the umask to 077 and keeps the one it replaces; it is called
// first thing, before any thread. restore_session_umask gives the calling process that
// kept umask back (nothing before use_private_umask); it is async-signal-safe, for a child
// between fork and exec.
void use_private_umask();
void restore_session_umask();
#endif

} // namespace quilm::core
