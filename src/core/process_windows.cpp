// Child processes on Windows: CreateProcessW with a command line quoted so that the
// child's argument parser gives back exactly our arguments, CREATE_NO_WINDOW on request,
// and an explicit list of the handles the child inherits, so a pipe end made for one
// child never leaks into another started at the same time. A child of its own group
// runs in a job object of its own, which ends everything it started.
#include "core/process.hpp"
#include "core/process_system.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <windows.h>

namespace quilm::core {

namespace {

// An empty input returns at once; otherwise the first call only measures the UTF-8 length n, and
// the second fills a string of exactly n bytes.
std::string utf8_from_wide(const std::wstring& wide) {
    if (wide.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The system's message for an error number, then "(os error N)".
std::string windows_error_text(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // through this pointer, hence the cast of &buffer; it is released with LocalFree below,
    // whether or not any length came back.
    wchar_t* buffer = nullptr;
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (len && buffer)
        message.assign(buffer, len);
    if (buffer)
        LocalFree(buffer);
    // System messages end in ".\r\n"; trimming trailing newlines, spaces and periods lets the
    // suffix follow the sentence, so error 5 reads "Access is denied (os error 5)".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    if (message.empty())
        message = L"Unknown error";
    return utf8_from_wide(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
    return windows_error_text(GetLastError());
}

// Only A–Z in `s` is folded to lower case, so the suffix must be written in lower case: "RUN.BAT"
// and "run.Bat" both match L".bat".
bool ends_with_ci(const std::wstring& s, const wchar_t* suffix) {
    std::size_t n = wcslen(suffix);
    if (s.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t a = s[s.size() - n + i];
        if (a >= L'A' && a <= L'Z')
            a = static_cast<wchar_t>(a - L'A' + L'a');
        if (a != suffix[i])
            return false;
    }
    return true;
}

// Move-only owner of a HANDLE. Windows calls report failure with either nullptr or
// INVALID_HANDLE_VALUE, so reset treats both as empty; release hands the handle out without
// closing it.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        // Without this check a self-move would close the handle it is about to keep.
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

} // namespace

void PipeReader::close() {
    if (handle_ != kInvalid)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kInvalid;
}

std::expected<std::size_t, std::string> PipeReader::read_some(char* buffer, std::size_t size) {
    if (handle_ == kInvalid)
        return std::size_t{0};
    DWORD got = 0;
    // ReadFile takes a DWORD count, so a larger buffer is read at most 0x7fffffff bytes at a time.
    DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
        DWORD e = GetLastError();
        // Once every write end has closed, ReadFile fails with ERROR_BROKEN_PIPE; that becomes a
        // 0-byte read, the end-of-stream signal the callers expect.
        if (e == ERROR_BROKEN_PIPE)
            return std::size_t{0};
        return std::unexpected(windows_error_text(e));
    }
    return static_cast<std::size_t>(got);
}

SystemChild::~SystemChild() {
    if (job)
        CloseHandle(job);
    if (process)
        CloseHandle(process);
}

std::expected<Child, std::string> Child::start(const ProcessCommand& command) {
    if (command.stdin_mode() == Stdio::Pipe)
        return std::unexpected(std::string("standard input cannot be a pipe"));
    const std::wstring& program = command.program().native();
    // A batch file would be run by cmd.exe, which reads the arguments as shell syntax.
    if (ends_with_ci(program, L".bat") || ends_with_ci(program, L".cmd"))
        return std::unexpected(std::string("batch files are not started as programs"));

    std::wstring line;
    // The program is quoted as it stands, so a path with spaces stays one token; each argument is
    // then added through append_windows_argument.
    line.push_back(L'"');
    line.append(program);
    line.push_back(L'"');
    for (const auto& a : command.args()) {
        // The command line is passed as a nul-terminated string, so an embedded nul would silently
        // cut off everything after it.
        if (a.find(L'\0') != std::wstring::npos)
            return std::unexpected(std::string("nul byte found in provided data"));
        append_windows_argument(line, a);
    }

    // TRUE makes the NUL device handle inheritable as it is created.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_device;
    Handle child_ends[3];
    Handle parent_out, parent_err;
    const Stdio modes[3] = {command.stdin_mode(), command.stdout_mode(), command.stderr_mode()};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE child_std[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            // NUL is opened once and shared by every stream set to Null, so child_std may hold the
            // same handle twice.
            if (!null_device.get()) {
                HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                       0, nullptr);
                if (h == INVALID_HANDLE_VALUE)
                    return std::unexpected(last_error_text());
                null_device = Handle(h);
            }
            child_std[i] = null_device.get();
        } else if (modes[i] == Stdio::Pipe) {
            // The pipe starts non-inheritable and only its write end is then marked inheritable,
            // so the read end never reaches the child. Both ends are owned by Handles at once, so
            // any early return closes them.
            SECURITY_ATTRIBUTES private_sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
            HANDLE r = nullptr, w = nullptr;
            if (!CreatePipe(&r, &w, &private_sa, 0))
                return std::unexpected(last_error_text());
            (i == 1 ? parent_out : parent_err) = Handle(r);
            child_ends[i] = Handle(w);
            if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return std::unexpected(last_error_text());
            child_std[i] = w;
        } else {
            // The parent's own standard handle is duplicated as inheritable rather than marked, so
            // the parent's handle keeps its flags; the copy in child_ends closes when start
            // returns. With no such handle, child_std stays nullptr.
            HANDLE own = GetStdHandle(std_ids[i]);
            if (own && own != INVALID_HANDLE_VALUE) {
                HANDLE dup = nullptr;
                if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE,
                                     DUPLICATE_SAME_ACCESS))
                    return std::unexpected(last_error_text());
                child_ends[i] = Handle(dup);
                child_std[i] = dup;
            }
        }
    }

    // Only these handles are inherited, each once.
    std::vector<HANDLE> inherited;
    // When standard output and error are both Null they share the NUL handle, which enters the
    // list once.
    for (HANDLE h : child_std) {
        if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    }
    SIZE_T attr_size = 0;
    // This sizing call, with no list, only reports the bytes needed for one attribute, so its
    // result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
        return std::unexpected(last_error_text());
    // Declared after attr_storage, the guard deletes the list on every later return, before its
    // storage is freed.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    // An empty list is not set; CreateProcessW then gets FALSE for handle inheritance, as
    // !inherited.empty() below shows.
    if (!inherited.empty() &&
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected(last_error_text());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_std[0];
    si.StartupInfo.hStdOutput = child_std[1];
    si.StartupInfo.hStdError = child_std[2];
    si.lpAttributeList = attrs;

    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (command.no_window())
        flags |= CREATE_NO_WINDOW;
    // Suspended until it is in its job, so nothing it starts escapes the job.
    Handle job;
    if (command.own_group()) {
        job = Handle(CreateJobObjectW(nullptr, nullptr));
        if (!job.get())
            return std::unexpected(last_error_text());
        flags |= CREATE_SUSPENDED;
    }
    // A bare name is searched for by the system; a path is used as it stands.
    const wchar_t* app_name = command.program().has_parent_path() ? program.c_str() : nullptr;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app_name, line.data(), nullptr, nullptr, !inherited.empty(), flags, nullptr,
                        nullptr, &si.StartupInfo, &pi))
        return std::unexpected(last_error_text());
    // Owned from here, so every return closes both; the thread handle is needed only to resume the
    // child.
    Handle thread(pi.hThread);
    Handle process(pi.hProcess);
    if (job.get()) {
        if (!AssignProcessToJobObject(job.get(), process.get())) {
            // The error text is taken before TerminateProcess and the wait, which may change the
            // last error. The suspended child is ended and waited for, so it never runs outside
            // its job.
            std::string error = last_error_text();
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
            return std::unexpected(error);
        }
        // Only a child in a job was created suspended, so only it is resumed.
        ResumeThread(thread.get());
    }

    auto impl = std::make_unique<Impl>();
    // The handles move into `impl`, so their guards close nothing. The remaining child_ends close
    // when start returns, leaving the child as the only holder of each pipe's write end.
    impl->system.process = process.release();
    impl->system.job = job.release();
    impl->system.pid = pi.dwProcessId;
    if (parent_out.get())
        impl->out.emplace(reinterpret_cast<std::intptr_t>(parent_out.release()));
    if (parent_err.get())
        impl->err.emplace(reinterpret_cast<std::intptr_t>(parent_err.release()));
    return Child(std::move(impl));
}

std::expected<void, std::string> kill_child(SystemChild& child) {
    // Ending the job ends every process in it, the child included; TerminateProcess then ends the
    // child itself, which is all there is to do when it has no job.
    if (child.job && !TerminateJobObject(child.job, 1))
        return std::unexpected(last_error_text());
    if (!TerminateProcess(child.process, 1)) {
        DWORD e = GetLastError();
        // Access is denied to a process that has already exited.
        DWORD code = 0;
        // A child that already exited is not an error: the call succeeds when its exit code is no
        // longer STILL_ACTIVE.
        if (e == ERROR_ACCESS_DENIED && GetExitCodeProcess(child.process, &code) &&
            code != STILL_ACTIVE)
            return {};
        return std::unexpected(windows_error_text(e));
    }
    return {};
}

namespace {

std::expected<ExitStatus, std::string> exit_status_of(SystemChild& child) {
    DWORD code = 0;
    if (!GetExitCodeProcess(child.process, &code))
        return std::unexpected(last_error_text());
    // A Windows exit has no signal, so `signal` is 0 and the code is kept as is; a child ended by
    // kill_child reports code 1.
    return ExitStatus{static_cast<int>(code), 0};
}

} // namespace

std::expected<ExitStatus, std::string> reap_child(SystemChild& child) {
    // Any result other than WAIT_OBJECT_0, such as WAIT_FAILED, becomes an error.
    if (WaitForSingleObject(child.process, INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(last_error_text());
    return exit_status_of(child);
}

std::expected<std::optional<ExitStatus>, std::string> try_reap_child(SystemChild& child) {
    // A zero timeout polls without blocking: WAIT_TIMEOUT means the child still runs.
    DWORD r = WaitForSingleObject(child.process, 0);
    if (r == WAIT_TIMEOUT)
        return std::optional<ExitStatus>{};
    if (r != WAIT_OBJECT_0)
        return std::unexpected(last_error_text());
    auto status = exit_status_of(child);
    if (!status)
        return std::unexpected(status.error());
    return std::optional<ExitStatus>(*status);
}

bool child_has_exited(SystemChild& child) {
    // The process handle stays open until SystemChild is destroyed, so this can be asked
    // repeatedly after the child ends.
    return WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0;
}

// Each pipe drains on a thread of its own, which tells the waiting thread when it stops.
// Ending the child's job closes every writer of the pipes, which ends both threads.
struct OutputReader::State {
    // One pipe's reader, its sink and the outcome its thread reports.
    struct Drain {
        std::optional<PipeReader> reader;
        OutputSink* sink = nullptr;
        std::string error; // written before `done`
        bool done = false; // under the mutex
    };
    std::array<Drain, 2> drains;
    std::mutex mutex;
    std::condition_variable stopped;
    std::vector<std::thread> threads;

    // A drain with no reader is marked done at construction, so this holds once every started
    // thread has stopped.
    bool all_done() const { return drains[0].done && drains[1].done; }
    // A drain that stopped for a failed read or an output past its limit ends the wait.
    bool worth_waking() const {
        if (all_done())
            return true;
        return std::ranges::any_of(
            drains, [](const Drain& d) { return d.done && (!d.error.empty() || d.sink->over); });
    }
    // Must run before State is destroyed, since each thread refers to State and its own Drain.
    void join() {
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
};

OutputReader::OutputReader(std::optional<PipeReader> out, std::optional<PipeReader> err,
                           OutputSink& out_sink, OutputSink& err_sink)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.drains[0].reader = std::move(out);
    state.drains[0].sink = &out_sink;
    state.drains[1].reader = std::move(err);
    state.drains[1].sink = &err_sink;
    for (auto& d : state.drains) {
        if (!d.reader) {
            d.done = true;
            continue;
        }
        // State lives behind a unique_ptr and `drains` is a fixed array, so the captured reference
        // and pointer stay valid while the thread runs.
        state.threads.emplace_back([&state, drain = &d] {
            std::string error;
            char buffer[16384];
            for (;;) {
                auto got = drain->reader->read_some(buffer, sizeof buffer);
                if (!got) {
                    error = got.error();
                    break;
                }
                // Zero bytes is the end of the stream; take returning false means standard output
                // passed its limit. Either stops this thread.
                if (*got == 0 || !drain->sink->take(std::string_view(buffer, *got)))
                    break;
            }
            // Closing the read end at once means a child still writing to this pipe fails its
            // writes rather than blocking on a full pipe.
            drain->reader->close();
            {
                std::lock_guard lock(state.mutex);
                // The error is stored before `done` under the same lock, so any thread that sees
                // `done` also sees the error.
                drain->error = std::move(error);
                drain->done = true;
            }
            // Notified after the lock is released, so woken waiters can take the mutex at once.
            state.stopped.notify_all();
        });
    }
}

OutputReader::~OutputReader() {
    // Joining waits until both threads have stopped, which needs every writer of the pipes to have
    // closed.
    state_->join();
}

bool OutputReader::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->all_done();
}

std::expected<void, std::string> OutputReader::wait(std::optional<std::chrono::milliseconds> turn) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    // With a turn, a timeout without anything worth waking for returns success; an error from a
    // stopped drain is returned on this and every later call, standard output's first.
    auto woken = [&] { return state.worth_waking(); };
    if (turn)
        state.stopped.wait_for(lock, *turn, woken);
    else
        state.stopped.wait(lock, woken);
    for (const auto& d : state.drains)
        if (d.done && !d.error.empty())
            return std::unexpected(d.error);
    return {};
}

void OutputReader::finish() {
    // Only joins: each thread has already closed its own pipe.
    state_->join();
}

} // namespace quilm::core
