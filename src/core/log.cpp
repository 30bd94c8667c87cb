/*
 * Turns log records into escaped, UTC-stamped lines and hands them to one process-wide sink
 * guarded by a single mutex, which writes each line to standard output, then to an optional
 * `LogFile`, then shows the raw record to an optional observer. `LogFile` opens lazily from the
 * descriptor the data folder holds, reopens when the folder's generation changes, and starts the
 * file over by unlinking and recreating it when a write would pass its size cap.
 * `write_log_record` checks the level again under the lock, so a record passed by `log_enabled` is
 * still dropped if `configure_logging` lowered the level in between.
 */
#include "core/log.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/data_folder.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace quilm::core {

std::string_view level_word(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    // A `Level` outside the enum, such as one cast from an integer, reads as TRACE.
    return "TRACE";
}

std::string escaped_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Cast to unsigned so bytes 0x80 and above compare as 128..255 rather than as negative
        // values.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else if (c == 0xC2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control (U+0080 to U+009F) in UTF-8: U+0085 breaks a line, others drive
            // terminals.
            out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[++i]));
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view target, Level level,
                            std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the +1900 and +1 below; 0 seconds
    // formats as [1970-01-01][00:00:00].
    gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       escaped_log_text(target), level_word(level), escaped_log_text(message));
}

// Nothing is opened here; the file is opened at the first non-empty write.
LogFile::LogFile(std::shared_ptr<DataFolder> folder, std::filesystem::path file,
                 std::uint64_t max_size)
    : folder_(std::move(folder)), file_(std::move(file)), max_size_(max_size) {}

LogFile::~LogFile() {
    close();
}

void LogFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    if (dir_ >= 0)
        ::close(dir_);
    // -1 marks both closed, so a second call (the destructor after a rotation or a failed open)
    // closes nothing twice.
    fd_ = dir_ = -1;
}

// Never asks the data folder to look at its path: that may log, and this is the log.
bool LogFile::open() {
    // The generation is read before the folder is taken, so a change while opening shows up as a
    // mismatch at the next write.
    generation_ = folder_->generation();
    auto held = folder_->held();
    if (!held)
        return false;
    Fd dir = std::move(*held);
    // Each parent component is opened from the one before it: "logs/quilm.log" takes one step,
    // into "logs".
    for (const auto& part : file_.parent_path()) {
        auto inner = open_private_folder_at(dir.get(), part.string());
        if (!inner)
            return false;
        dir = std::move(*inner);
    }
    const std::string name = file_.filename().string();
    // First appends to an existing file; O_NOFOLLOW makes a link at the final name fail. Only on
    // ENOENT is it created, with O_EXCL and mode 0600, so a file that appears between the two
    // calls makes creation fail instead of being opened.
    Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT)
        file = Fd(::openat(dir.get(), name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    // Anything but a regular file is refused; the size from fstat lets the cap count bytes already
    // in an appended file.
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size_ = static_cast<std::uint64_t>(st.st_size);
    // The members are set only on success, so after any failure `fd_` stays -1 and the next write
    // tries again.
    dir_ = dir.release();
    fd_ = file.release();
    return true;
}

void LogFile::write(std::string_view bytes) {
    if (bytes.empty())
        return;
    if (fd_ >= 0 && folder_->generation() != generation_)
        close();
    if (fd_ < 0 && !open())
        return;
    // `size_ != 0` lets one line longer than the cap still go into an empty file. With a cap of
    // 2,000,000, a size of 1,999,950 and a 100-byte line, 2,000,050 is past the cap and the file
    // is started over.
    if (size_ != 0 && size_ + bytes.size() > max_size_) {
        ::close(fd_);
        fd_ = -1;
        ::unlinkat(dir_, file_.filename().c_str(), 0);
        // `dir_` is cleared so `open` can set a fresh one; the old folder descriptor is closed
        // only after `open` has returned. If the reopen fails, both members stay -1.
        const int dir = std::exchange(dir_, -1);
        const bool reopened = open();
        ::close(dir);
        if (!reopened)
            return;
        size_ = 0;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // Partial writes continue from where they stopped and EINTR retries; any other error drops the
    // rest of the line, and `size_` counts only bytes written.
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
}

namespace {

// Every field is read and changed only under `mutex`.
struct Sink {
    std::mutex mutex;
    Level level = Level::Info;
    bool to_stdout = true;
    std::unique_ptr<LogFile> file;
    std::function<void(Level, std::string_view, std::string_view)> observer;
};

Sink& sink() {
    // Never destroyed: detached threads (the pools' workers, a recording's threads, the
    // clean-ups) may still log while the process exits.
    static Sink* s = new Sink();
    return *s;
}

} // namespace

void configure_logging(const LogConfig& config) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    s.level = config.level;
    s.to_stdout = config.to_stdout;
    // The old file's descriptors are closed before any new target is set; the new file is not
    // opened until the next record.
    s.file.reset();
    if (config.folder && !config.file.empty())
        s.file = std::make_unique<LogFile>(config.folder, config.file, config.max_file_size);
}

// The observer runs under the sink's non-recursive mutex, so it must not log itself.
void set_log_observer(std::function<void(Level, std::string_view, std::string_view)> observer) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    s.observer = std::move(observer);
}

bool log_enabled(Level level) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    // Lower numbers are more severe: at Info (3), Error, Warn and Info pass.
    return level <= s.level;
}

void write_log_record(Level level, std::string_view target, std::string_view message) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (level > s.level)
        return;
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string line = format_log_line(secs, target, level, message);
    if (s.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed after each line so that it shows at once.
        std::fflush(stdout);
    }
    if (s.file)
        s.file->write(line);
    if (s.observer)
        s.observer(level, target, message);
}

} // namespace quilm::core
