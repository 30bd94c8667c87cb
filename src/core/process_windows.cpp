// Child processes on Windows: CreateProcessW with a command line quoted so that the
// child's argument parser gives back exactly our arguments, CREATE_NO_WINDOW on request,
// and an explicit list of the handles the child inherits, so a pipe end made for one
// child never leaks into another started at the same time. A child of its own group
// runs in a job object of its own, which ends everything it started.
#include "core/process.hpp"

#include <algorithm>
#include <array>
#include <cwchar>
#include <memory>
#include <thread>
#include <utility>
#include <windows.h>

namespace quilm::core {

namespace {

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
    wchar_t* buffer = nullptr;
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (len && buffer)
        message.assign(buffer, len);
    if (buffer)
        LocalFree(buffer);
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

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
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
    DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE)
            return std::size_t{0};
        return std::unexpected(windows_error_text(e));
    }
    return static_cast<std::size_t>(got);
}

struct Child::Impl {
    Handle process;
    Handle job;
    DWORD pid = 0;
    std::optional<ExitStatus> status;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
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

std::expected<Child, std::string> Child::start(const ProcessCommand& command) {
    if (command.stdin_mode() == Stdio::Pipe)
        return std::unexpected(std::string("standard input cannot be a pipe"));
    const std::wstring& program = command.program().native();
    // A batch file would be run by cmd.exe, which reads the arguments as shell syntax.
    if (ends_with_ci(program, L".bat") || ends_with_ci(program, L".cmd"))
        return std::unexpected(std::string("batch files are not started as programs"));

    std::wstring line;
    line.push_back(L'"');
    line.append(program);
    line.push_back(L'"');
    for (const auto& a : command.args()) {
        if (a.find(L'\0') != std::wstring::npos)
            return std::unexpected(std::string("nul byte found in provided data"));
        append_windows_argument(line, a);
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_device;
    Handle child_ends[3];
    Handle parent_out, parent_err;
    const Stdio modes[3] = {command.stdin_mode(), command.stdout_mode(), command.stderr_mode()};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE child_std[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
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
    for (HANDLE h : child_std) {
        if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    }
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
        return std::unexpected(last_error_text());
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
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
    Handle thread(pi.hThread);
    Handle process(pi.hProcess);
    if (job.get()) {
        if (!AssignProcessToJobObject(job.get(), process.get())) {
            std::string error = last_error_text();
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
            return std::unexpected(error);
        }
        ResumeThread(thread.get());
    }

    auto impl = std::make_unique<Impl>();
    impl->process = std::move(process);
    impl->job = std::move(job);
    impl->pid = pi.dwProcessId;
    if (parent_out.get())
        impl->out.emplace(reinterpret_cast<std::intptr_t>(parent_out.release()));
    if (parent_err.get())
        impl->err.emplace(reinterpret_cast<std::intptr_t>(parent_err.release()));
    return Child(std::move(impl));
}

std::uint32_t Child::id() const {
    return impl_->pid;
}

std::optional<PipeReader> Child::take_stdout() {
    return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(impl_->err, std::nullopt);
}

std::expected<void, std::string> Child::kill() {
    if (impl_->status)
        return {};
    if (impl_->job.get() && !TerminateJobObject(impl_->job.get(), 1))
        return std::unexpected(last_error_text());
    if (!TerminateProcess(impl_->process.get(), 1)) {
        DWORD e = GetLastError();
        // Access is denied to a process that has already exited.
        DWORD code = 0;
        if (e == ERROR_ACCESS_DENIED && GetExitCodeProcess(impl_->process.get(), &code) &&
            code != STILL_ACTIVE)
            return {};
        return std::unexpected(windows_error_text(e));
    }
    return {};
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (impl_->status)
        return *impl_->status;
    impl_->out.reset();
    impl_->err.reset();
    if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(last_error_text());
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process.get(), &code))
        return std::unexpected(last_error_text());
    impl_->status = ExitStatus{static_cast<int>(code), 0};
    return *impl_->status;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (impl_->status)
        return impl_->status;
    DWORD r = WaitForSingleObject(impl_->process.get(), 0);
    if (r == WAIT_TIMEOUT)
        return std::optional<ExitStatus>{};
    if (r != WAIT_OBJECT_0)
        return std::unexpected(last_error_text());
    auto s = wait();
    if (!s)
        return std::unexpected(s.error());
    return std::optional<ExitStatus>(*s);
}

std::expected<ProcessOutput, std::string> Child::wait_with_output() {
    ProcessOutput result;
    std::optional<PipeReader> out = take_stdout();
    std::optional<PipeReader> err = take_stderr();
    // Anonymous pipes have no overlapped reads: standard error drains on a thread of its
    // own while this one drains standard output, so neither pipe can fill up and stall
    // the child.
    std::expected<std::string, std::string> err_text{std::string()};
    std::thread err_reader;
    if (err)
        err_reader = std::thread([&] { err_text = err->read_to_end(); });
    std::expected<std::string, std::string> out_text{std::string()};
    if (out)
        out_text = out->read_to_end();
    if (err_reader.joinable())
        err_reader.join();
    if (!out_text)
        return std::unexpected(out_text.error());
    if (!err_text)
        return std::unexpected(err_text.error());
    result.stdout_bytes = std::move(*out_text);
    result.stderr_bytes = std::move(*err_text);
    auto status = wait();
    if (!status)
        return std::unexpected(status.error());
    result.status = *status;
    return result;
}

std::expected<BoundedOutput, std::string> Child::wait_with_bounded_output(const RunBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    BoundedOutput result;
    auto deadline =
        bounds.time_limit.count() > 0 ? Clock::now() + bounds.time_limit : Clock::time_point::max();
    // Anonymous pipes have no overlapped reads: each pipe drains on a thread of its own.
    // Ending the job closes every writer of the pipes, which ends both readers.
    struct Drain {
        std::optional<PipeReader> reader;
        std::size_t limit = 0;
        bool is_stdout = false;
        std::string text;
        std::string error;
        bool cut = false;
        std::atomic<bool> done{false};
        std::atomic<bool> over{false};
    };
    std::array<std::unique_ptr<Drain>, 2> drains;
    drains[0] = std::make_unique<Drain>();
    drains[0]->reader = take_stdout();
    drains[0]->limit = bounds.max_stdout;
    drains[0]->is_stdout = true;
    drains[1] = std::make_unique<Drain>();
    drains[1]->reader = take_stderr();
    drains[1]->limit = bounds.max_stderr;
    std::vector<std::thread> readers;
    for (auto& d : drains) {
        if (!d->reader) {
            d->done = true;
            continue;
        }
        readers.emplace_back([drain = d.get()] {
            char buffer[16384];
            for (;;) {
                auto got = drain->reader->read_some(buffer, sizeof buffer);
                if (!got) {
                    drain->error = got.error();
                    break;
                }
                if (*got == 0)
                    break;
                std::size_t room = drain->limit ? drain->limit - drain->text.size() : *got;
                if (*got > room) {
                    if (drain->is_stdout) {
                        drain->over = true;
                        break;
                    }
                    drain->cut = true;
                }
                drain->text.append(buffer, std::min(room, *got));
            }
            drain->reader->close();
            drain->done = true;
        });
    }
    bool exited = false;
    for (;;) {
        if (bounds.abandon && bounds.abandon->load()) {
            result.end = RunEnd::Abandoned;
            break;
        }
        if (drains[0]->over) {
            result.end = RunEnd::StdoutTooLong;
            break;
        }
        if (!exited && WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) {
            exited = true;
            deadline = std::min(deadline, Clock::now() + bounds.output_grace);
        }
        if (exited && drains[0]->done && drains[1]->done)
            break;
        if (Clock::now() >= deadline) {
            result.end = exited ? RunEnd::OutputHeld : RunEnd::TimedOut;
            break;
        }
        WaitForSingleObject(impl_->process.get(), exited ? 5 : 50);
    }
    (void)kill();
    for (auto& t : readers)
        t.join();
    auto status = wait();
    for (auto& d : drains)
        if (!d->error.empty())
            return std::unexpected(d->error);
    if (!status)
        return std::unexpected(status.error());
    result.stdout_bytes = std::move(drains[0]->text);
    result.stderr_bytes = std::move(drains[1]->text);
    result.stderr_cut = drains[1]->cut;
    result.status = *status;
    return result;
}

} // namespace quilm::core
