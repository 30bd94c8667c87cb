// Child processes on POSIX: posix_spawn with file actions, pipes made with O_CLOEXEC so
// that only the child they are meant for ever holds their ends, and poll to drain
// standard output and error together. A child of its own group is its process group's
// leader; the group is signalled only while the leader is not yet reaped, so its id
// cannot belong to anyone else.
#include "core/process.hpp"
#include "core/process_system.hpp"
#include "core/unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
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

// The umask use_private_umask replaced; -1 before it is called.
std::atomic<int> session_mask{-1};

} // namespace

void use_private_umask() {
    session_mask.store(static_cast<int>(::umask(077)));
}

void restore_session_umask() {
    if (int mask = session_mask.load(); mask >= 0)
        ::umask(static_cast<mode_t>(mask));
}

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
    impl->system.pid = pid;
    impl->system.own_group = command.own_group();
    if (out_pipe)
        impl->out.emplace(out_pipe->read.release());
    if (err_pipe)
        impl->err.emplace(err_pipe->read.release());
    // The write ends close here, so the parent sees the end of each stream once the
    // child (and nobody else) has closed its copy.
    return Child(std::move(impl));
}

std::expected<void, std::string> kill_child(SystemChild& child) {
    if (child.own_group)
        (void)::kill(-child.pid, SIGKILL);
    if (::kill(child.pid, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<ExitStatus, std::string> reap_child(SystemChild& child) {
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(child.pid, &raw, 0);
        if (r == child.pid)
            return status_from_wait(raw);
        if (r < 0 && errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
}

std::expected<std::optional<ExitStatus>, std::string> try_reap_child(SystemChild& child) {
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(child.pid, &raw, WNOHANG);
        if (r == 0)
            return std::optional<ExitStatus>{};
        if (r == child.pid)
            return status_from_wait(raw);
        if (errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
}

bool child_has_exited(SystemChild& child) {
    // WNOWAIT leaves the child unreaped, so its group id stays ours to signal.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child.pid;
}

struct OutputReader::State {
    struct Source {
        PipeReader* reader;
        OutputSink* sink;
    };
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
    std::vector<Source> open; // the pipes not yet at their end
};

OutputReader::OutputReader(std::optional<PipeReader> out, std::optional<PipeReader> err,
                           OutputSink& out_sink, OutputSink& err_sink)
    : state_(std::make_unique<State>()) {
    state_->out = std::move(out);
    state_->err = std::move(err);
    if (state_->out)
        state_->open.push_back({&*state_->out, &out_sink});
    if (state_->err)
        state_->open.push_back({&*state_->err, &err_sink});
}

OutputReader::~OutputReader() = default;

bool OutputReader::ended() const {
    return state_->open.empty();
}

std::expected<void, std::string> OutputReader::wait(std::optional<std::chrono::milliseconds> turn) {
    auto& open = state_->open;
    if (open.empty() && !turn)
        return {};
    std::vector<pollfd> fds;
    for (const auto& s : open)
        fds.push_back({static_cast<int>(s.reader->native_handle()), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), turn ? static_cast<int>(turn->count()) : -1) < 0) {
        if (errno == EINTR)
            return {};
        return std::unexpected(os_error_text(errno));
    }
    char buffer[16384];
    for (std::size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0)
            continue;
        auto got = open[i].reader->read_some(buffer, sizeof buffer);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0) {
            open[i].reader->close();
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (!open[i].sink->take(std::string_view(buffer, *got))) {
            // Standard output passed its limit: nothing more is read.
            open.clear();
            return {};
        }
    }
    return {};
}

void OutputReader::finish() {
    state_->open.clear();
    state_->out.reset();
    state_->err.reset();
}

} // namespace quilm::core
