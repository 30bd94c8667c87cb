/*
 * Tests the log line format, size-based rotation of a log file inside an opened data folder, and
 * the global sink's level filter. A line is "[date][time][target][LEVEL] message" plus a newline,
 * in UTC. Control characters in the message are escaped, so one record is always exactly one line.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "core/data_folder.hpp"
#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using quilm::test::TempDir;
using namespace quilm::core;

namespace {

// Reads in binary mode so that byte counts compare exactly with what was written.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The folder as the start holds the data folder.
std::shared_ptr<DataFolder> opened(const fs::path& dir) {
    // LogFile writes through an opened folder, so open() must succeed first; on failure EXPECT
    // records it but the folder is still returned.
    auto folder = std::make_shared<DataFolder>(dir);
    EXPECT_TRUE(folder->open());
    return folder;
}

} // namespace

TEST(LogLine, FormatsUtcDateTimeTargetAndLevel) {
    // 2025-03-07 14:05:09 UTC
    EXPECT_EQ(format_log_line(1741356309, "quilm_desktop_lib::recording", Level::Warn, "hi"),
              "[2025-03-07][14:05:09][quilm_desktop_lib::recording][WARN] hi\n");
    // An empty message still keeps the space after the level and the final newline.
    EXPECT_EQ(format_log_line(0, "t", Level::Error, ""), "[1970-01-01][00:00:00][t][ERROR] \n");
}

// Text from outside (a page's message, a file name, a title) never makes a line of its own
// nor drives a terminal: line breaks and control characters are written escaped.
TEST(LogLine, HoldsNoLineBreakOrControlCharacterOfItsMessage) {
    struct Case {
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"a\n[2025-03-07][14:05:09][quilm_desktop_lib][INFO] forged",
         "a\\n[2025-03-07][14:05:09][quilm_desktop_lib][INFO] forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0bell\a esc\x1b[2J del\x7f", 22),
         "nul\\x00bell\\x07 esc\\x1b[2J del\\x7f"},
        {"next line\u0085csi\u009b", "next line\\u{0085}csi\\u{009b}"},
        {"kept: \u00e4 \u00a0 \u2026 \\n", "kept: \u00e4 \u00a0 \u2026 \\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string line = format_log_line(0, "t", Level::Info, c.message);
        EXPECT_EQ(line, "[1970-01-01][00:00:00][t][INFO] " + c.written + "\n");
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos);
        // The only newline left is the terminator.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

TEST(LogFileRotation, RotatesOnlyWhenTheSumPassesTheLimit) {
    struct Case {
        std::size_t existing;
        bool rotated;
    };
    const std::string line(20, 'x');
    // Rotation happens when existing plus new exceeds the limit: 1,999,990 + 20 = 2,000,010
    // rotates and leaves only the new line. 1,999,980 + 20 = 2,000,000 exactly reaches the limit
    // and is appended.
    for (Case c : {Case{2'000'000 - 10, true}, Case{2'000'000 - 20, false}, Case{0, false}}) {
        TempDir dir{"log"};
        auto path = dir.path / "quilm.log";
        { std::ofstream(path, std::ios::binary) << std::string(c.existing, 'a'); }
        {
            LogFile file(opened(dir.path), "quilm.log", 2'000'000);
            file.write(line);
        }
        auto content = slurp(path);
        if (c.rotated)
            EXPECT_EQ(content, line) << c.existing;
        else
            EXPECT_EQ(content.size(), c.existing + line.size()) << c.existing;
    }
}

TEST(LogFileRotation, EmptyFileTakesALineLongerThanTheLimit) {
    TempDir dir{"log"};
    auto path = dir.path / "quilm.log";
    LogFile file(opened(dir.path), "quilm.log", 10);
    // An empty file takes a line over the limit whole: 25 bytes against 10. The next byte makes 26
    // > 10, so the file rotates and keeps only "y".
    file.write(std::string(25, 'z'));
    EXPECT_EQ(fs::file_size(path), 25u);
    file.write("y");
    EXPECT_EQ(slurp(path), "y");
}

TEST(LogSink, DropsDebugRecordsAndWritesTheFile) {
    TempDir dir{"log"};
    auto path = dir.path / "logs" / "quilm.log";
    // At Info level the debug record is dropped, and the relative path puts the file in a logs
    // folder under the data folder.
    configure_logging({Level::Info, false, opened(dir.path), "logs/quilm.log", 2'000'000});
    log_debug("quilm_desktop_lib::database", "[database] added {}", 1);
    log_info("quilm_desktop_lib", "[startup] hello {}", "world");
    auto content = slurp(path);
    EXPECT_EQ(content.find("added"), std::string::npos);
    EXPECT_NE(content.find("[quilm_desktop_lib][INFO] [startup] hello world\n"), std::string::npos);
    // Resets the global sink so later tests do not write into this removed temporary folder.
    configure_logging({});
}
