// Child processes on POSIX: posix_spawn with file actions, pipes made with O_CLOEXEC so
// that only the child they are meant for ever holds their ends, and poll to drain
// standard output and error together. A child of its own group is its process group's
// leader; the group is signalled only while the leader is not yet reaped, so its id
// cannot belong to anyone else.
#include "core/process.hpp"
#include "core/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "core/fs.hpp"

extern char** environ;

namespace quilm::core {

namespace {

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

ExitStatus status_from_wait(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

void PipeReader::close() {
    if (handle_ != kInvalid)
        ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
}

std::expected<std::size_t, std::string> PipeReader::read_some(char* buffer, std::size_t size) {
    if (handle_ == kInvalid)
        return std::size_t{0};
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
}

struct Child::Impl {
    pid_t pid = -1;
    bool own_group = false;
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

    Fd null_fd;
    auto null_device = [&]() -> std::expected<int, std::string> {
        if (null_fd.get() < 0) {
            int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return std::unexpected(os_error_text(errno));
            null_fd = Fd(fd);
        }
        return null_fd.get();
    };

    SpawnSetup setup;
    // The child starts with no blocked signals and the usual dispositions, whatever the
    // spawning thread had.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.own_group()) {
        posix_spawnattr_setpgroup(&setup.attr, 0);
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, spawn_flags);

    std::optional<Pipe> out_pipe, err_pipe;
    struct Stream {
        Stdio mode;
        int target;
        std::optional<Pipe>* pipe;
    };
    const Stream streams[] = {{command.stdin_mode(), STDIN_FILENO, nullptr},
                              {command.stdout_mode(), STDOUT_FILENO, &out_pipe},
                              {command.stderr_mode(), STDERR_FILENO, &err_pipe}};
    for (const auto& s : streams) {
        int source = -1;
        if (s.mode == Stdio::Null) {
            auto fd = null_device();
            if (!fd)
                return std::unexpected(fd.error());
            source = *fd;
        } else if (s.mode == Stdio::Pipe) {
            auto p = make_pipe();
            if (!p)
                return std::unexpected(p.error());
            *s.pipe = std::move(*p);
            source = (*s.pipe)->write.get();
        } else {
            continue;
        }
        // dup2 clears close-on-exec on the copy, so the child keeps exactly this one.
        posix_spawn_file_actions_adddup2(&setup.actions, source, s.target);
    }

    const std::string& program = command.program().native();
    std::vector<char*> argv;
    argv.reserve(command.args().size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.args())
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A bare name is looked up on PATH; anything with a slash is used as it stands.
    bool search = program.find('/') == std::string::npos;
    int rc =
        search
            ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
            : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(os_error_text(rc));

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->own_group = command.own_group();
    if (out_pipe)
        impl->out.emplace(out_pipe->read.release());
    if (err_pipe)
        impl->err.emplace(err_pipe->read.release());
    // The write ends close here, so the parent sees the end of each stream once the
    // child (and nobody else) has closed its copy.
    return Child(std::move(impl));
}

std::uint32_t Child::id() const {
    return static_cast<std::uint32_t>(impl_->pid);
}

std::optional<PipeReader> Child::take_stdout() {
    return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(impl_->err, std::nullopt);
}

std::expected<void, std::string> Child::kill() {
    // After the child is reaped its id may belong to another process: never signal it.
    if (impl_->status)
        return {};
    if (impl_->own_group)
        (void)::kill(-impl_->pid, SIGKILL);
    if (::kill(impl_->pid, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (impl_->status)
        return *impl_->status;
    // Our ends of the pipes are closed first, so a child blocked writing to a full pipe
    // sees EPIPE instead of waiting for us forever.
    impl_->out.reset();
    impl_->err.reset();
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(impl_->pid, &raw, 0);
        if (r == impl_->pid) {
            impl_->status = status_from_wait(raw);
            return *impl_->status;
        }
        if (r < 0 && errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (impl_->status)
        return impl_->status;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(impl_->pid, &raw, WNOHANG);
        if (r == 0)
            return std::optional<ExitStatus>{};
        if (r == impl_->pid) {
            impl_->status = status_from_wait(raw);
            return impl_->status;
        }
        if (errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
}

std::expected<ProcessOutput, std::string> Child::wait_with_output() {
    ProcessOutput result;
    std::optional<PipeReader> out = take_stdout();
    std::optional<PipeReader> err = take_stderr();
    struct Source {
        PipeReader* reader;
        std::string* sink;
    };
    std::vector<Source> open;
    if (out)
        open.push_back({&*out, &result.stdout_bytes});
    if (err)
        open.push_back({&*err, &result.stderr_bytes});

    char buffer[16384];
    while (!open.empty()) {
        std::vector<pollfd> fds;
        for (const auto& s : open)
            fds.push_back({static_cast<int>(s.reader->native_handle()), POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            auto got = open[i].reader->read_some(buffer, sizeof buffer);
            if (!got)
                return std::unexpected(got.error());
            if (*got == 0) {
                open[i].reader->close();
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                open[i].sink->append(buffer, *got);
            }
        }
    }
    auto status = wait();
    if (!status)
        return std::unexpected(status.error());
    result.status = *status;
    return result;
}

std::expected<BoundedOutput, std::string> Child::wait_with_bounded_output(const RunBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    BoundedOutput result;
    auto deadline =
        bounds.time_limit.count() > 0 ? Clock::now() + bounds.time_limit : Clock::time_point::max();
    std::optional<PipeReader> out = take_stdout();
    std::optional<PipeReader> err = take_stderr();
    struct Source {
        PipeReader* reader;
        bool is_stdout;
    };
    std::vector<Source> open;
    if (out)
        open.push_back({&*out, true});
    if (err)
        open.push_back({&*err, false});

    std::optional<std::string> failure;
    bool exited = false;
    char buffer[16384];
    auto take = [&](const Source& source, std::size_t got) {
        if (source.is_stdout) {
            if (bounds.max_stdout && result.stdout_bytes.size() + got > bounds.max_stdout)
                return false;
            result.stdout_bytes.append(buffer, got);
            return true;
        }
        std::size_t room = bounds.max_stderr ? bounds.max_stderr - result.stderr_bytes.size() : got;
        result.stderr_bytes.append(buffer, std::min(room, got));
        if (got > room)
            result.stderr_cut = true;
        return true;
    };
    for (bool running = true; running;) {
        if (bounds.abandon && bounds.abandon->load()) {
            result.end = RunEnd::Abandoned;
            break;
        }
        if (!exited) {
            // WNOWAIT leaves the child unreaped, so its group id stays ours to signal.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == impl_->pid) {
                exited = true;
                deadline = std::min(deadline, Clock::now() + bounds.output_grace);
            }
        }
        if (exited && open.empty())
            break;
        const auto now = Clock::now();
        if (now >= deadline) {
            result.end = exited ? RunEnd::OutputHeld : RunEnd::TimedOut;
            break;
        }
        // Short turns, so that an exit or the abandon flag is seen soon.
        const auto turn = std::min<Clock::duration>(
            deadline - now, open.empty() ? milliseconds(5) : milliseconds(50));
        const int timeout_ms = static_cast<int>(std::chrono::ceil<milliseconds>(turn).count());
        std::vector<pollfd> fds;
        for (const auto& s : open)
            fds.push_back({static_cast<int>(s.reader->native_handle()), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR)
                continue;
            failure = os_error_text(errno);
            break;
        }
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            auto got = open[i].reader->read_some(buffer, sizeof buffer);
            if (!got) {
                failure = got.error();
                running = false;
                break;
            }
            if (*got == 0) {
                open[i].reader->close();
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (!take(open[i], *got)) {
                result.end = RunEnd::StdoutTooLong;
                running = false;
                break;
            }
        }
    }
    // Whatever is left of the run goes before the child is reaped.
    (void)kill();
    auto status = wait();
    if (failure)
        return std::unexpected(*failure);
    if (!status)
        return std::unexpected(status.error());
    result.status = *status;
    return result;
}

} // namespace quilm::core
