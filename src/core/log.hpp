// Logging for every module: one record has a level, a target (the module path of the
// code that writes it) and a message. The sink writes to standard output and to the
// log file, both in the same line format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quilm::core {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_word(Level level);

// The text as it goes into a log line: no line break or control character of its own, so
// text from outside can never make a line of its own or drive a terminal. LF, CR and tab
// read "\n", "\r" and "\t", the other C0 controls and DEL "\xNN", a C1 control "\u{NNNN}".
std::string escaped_log_text(std::string_view text);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time in UTC; target and message
// escaped (`escaped_log_text`).
std::string format_log_line(std::int64_t unix_seconds, std::string_view target, Level level,
                            std::string_view message);

class DataFolder;

// The file target, `file` (such as "logs/quilm.log") inside the data folder, its folders
// made private, reached from the folder held and never through a link: opened for
// appending at the first write (a new file created exclusively), and again in the new
// folder when the data folder changes. When a write would take a non-empty file past
// `max_size` bytes, the file is deleted and begun anew.
class LogFile {
public:
    LogFile(std::shared_ptr<DataFolder> folder, std::filesystem::path file, std::uint64_t max_size);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view bytes);

private:
    bool open();
    void close();
    std::shared_ptr<DataFolder> folder_;
    std::filesystem::path file_;
    std::uint64_t max_size_;
    std::uint64_t size_ = 0;
    std::uint64_t generation_ = 0;
    int dir_ = -1; // the folder the file is in
    int fd_ = -1;
};

struct LogConfig {
    Level level = Level::Info;
    bool to_stdout = true;
    std::shared_ptr<DataFolder> folder; // the data folder the log file is in, if any
    std::filesystem::path file;         // the log file inside it: "logs/quilm.log"
    std::uint64_t max_file_size = 2'000'000;
};

inline constexpr std::string_view kLogFileBaseName = "quilm";
inline constexpr std::uint64_t kMaxLogFileSize = 2'000'000;

// Replaces the process-wide sink. Before it is called, records go to standard output
// at information level.
void configure_logging(const LogConfig& config);

// For tests: an observer that sees every record that passes the level filter.
void set_log_observer(std::function<void(Level, std::string_view, std::string_view)> observer);

void write_log_record(Level level, std::string_view target, std::string_view message);
bool log_enabled(Level level);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!log_enabled(level))
        return;
    write_log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}

} // namespace quilm::core
