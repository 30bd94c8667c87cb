/*
 * Tests the CSV export in two layers: the pure helpers that escape fields, print UTC timestamps
 * and two-decimal numbers and build the whole file, and export_transcriptions_csv run against a
 * real HistoryDb. A FakeContext plays the user: save_answer is the path the save dialog returns,
 * and dialogs records every dialog shown. The export tests read the JSON answer through
 * export_result_to_json, then check the written file, the info log, rejected locations, and the
 * write through a temporary file renamed into place, including a write made to fail with a
 * file-size limit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sys/resource.h>

#include "core/fake_context.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/csv_export.hpp"
#include "tests/support/temp_dir.hpp"

using quilm::test::TempDir;
using namespace quilm;
using database::build_csv;
using database::csv_escape;
using database::format_fixed2;
using database::format_timestamp;
using database::TranscriptionExportRow;

// A field is quoted only when it holds a comma, a quote, CR or LF, and each inner quote is
// doubled, so a lone quote becomes four; spaces and the empty string stay unquoted.
TEST(CsvFormat, EscapeTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : std::initializer_list<Case>{
             {"", ""},
             {"plain", "plain"},
             {"a,b", "\"a,b\""},
             {"say \"hi\"", "\"say \"\"hi\"\"\""},
             {"line\nbreak", "\"line\nbreak\""},
             {"lone\rreturn", "\"lone\rreturn\""},
             {"windows\r\nbreak", "\"windows\r\nbreak\""},
             {"  padded  ", "  padded  "},
             {"\"", "\"\"\"\""},
         })
        EXPECT_EQ(csv_escape(c.in), c.out) << c.in;
}

// Milliseconds round down toward earlier time: -1 and -1000 both give 23:59:59 of the last day of
// 1969, and -1001 gives one second earlier.
TEST(CsvFormat, TimestampsInUtc) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // Year 0 and negative years are printed as such, years past 9999 get more digits, and both
    // ends of int64 print without overflow.
    for (auto c : std::initializer_list<Case>{
             {0, "1970-01-01 00:00:00"},
             {1500, "1970-01-01 00:00:01"},
             {999, "1970-01-01 00:00:00"},
             {-1, "1969-12-31 23:59:59"},
             {-1000, "1969-12-31 23:59:59"},
             {-1001, "1969-12-31 23:59:58"},
             {951782400000, "2000-02-29 00:00:00"},
             {1733011199999, "2024-11-30 23:59:59"},
             {-62135596800000, "0001-01-01 00:00:00"},
             {-62135596800001, "0000-12-31 23:59:59"},
             {-62167219200001, "-0001-12-31 23:59:59"},
             {253402300800000, "10000-01-01 00:00:00"},
             {INT64_MAX, "292278994-08-17 07:12:55"},
             {INT64_MIN, "-292275055-05-16 16:47:04"},
         })
        EXPECT_EQ(format_timestamp(c.ms), c.text) << c.ms;

    // The current time gives today's UTC date.
    auto now = std::chrono::system_clock::now();
    // The reference date comes from gmtime_r and strftime, and only the first ten characters, the
    // date, are compared.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    EXPECT_EQ(format_timestamp(ms.count()).substr(0, 10), day);
}

TEST(CsvFormat, FixedTwoDecimals) {
    EXPECT_EQ(format_fixed2(2), "2.00");
    EXPECT_EQ(format_fixed2(12.5), "12.50");
    // Rounds to the nearest hundredth: 0.004 gives 0.00 and -3.456 gives -3.46.
    EXPECT_EQ(format_fixed2(0.004), "0.00");
    EXPECT_EQ(format_fixed2(-3.456), "-3.46");
    EXPECT_EQ(format_fixed2(1234567.891), "1234567.89");
}

TEST(CsvFormat, WholeFile) {
    std::vector<TranscriptionExportRow> rows(3);
    // Fields in order: id, text, created_at in ms, duration, model, source, language, confidence,
    // favourite flag.
    rows[0] = {"id-1", "a,b", 1500, 2.0, "whisper-tiny-en", "microphone", "en", 0.5, 1};
    rows[1] = {"id-2",       "two\nlines \"q\"", 0, std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt,       0};
    rows[2] = {"id-3", "", -1, 12.5, "m", "s", "l", std::nullopt, 2};
    // A flag of 1 prints Yes, while 0 and 2 both print No; each empty optional leaves an empty
    // field between its commas.
    EXPECT_EQ(build_csv(rows),
              "ID,Text,Date Created,Duration (seconds),Model,Source,Language,Confidence,Favorite\n"
              "id-1,\"a,b\",1970-01-01 00:00:01,2.00,whisper-tiny-en,microphone,en,0.50,Yes\n"
              "id-2,\"two\nlines \"\"q\"\"\",1970-01-01 00:00:00,,,,,,No\n"
              "id-3,,1969-12-31 23:59:59,12.50,m,s,l,,No\n");
    // 82 characters is the nine header names, their commas and the trailing newline.
    EXPECT_EQ(database::kCsvHeader.size(), 82u);
}

namespace {

// Opens a HistoryDb directly rather than through the commands; dir is declared before app because
// app's initializer reads it.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db.init(dir.path)); }
    // Only id, text and created_at are set, so every other column exports empty and the favourite
    // column reads No.
    void add(std::string id, std::string text, std::int64_t created_at) {
        database::TranscriptionRecord r;
        r.id = std::move(id);
        r.text = std::move(text);
        r.created_at = created_at;
        ASSERT_TRUE(db.insert_transcription(r));
    }
    TempDir dir;
    database::HistoryDb db;
    core::FakeContext app{core::app_paths_under(dir.path, dir.path)};
};

std::string json(const database::DbResult<database::ExportResult>& r) {
    return r ? database::export_result_to_json(*r).dump() : "error: " + r.error();
}

} // namespace

// save_answer is set, yet no dialog opens and no file appears, because the empty history is
// checked first.
TEST_F(ExportTest, EmptyHistoryShowsNoDialog) {
    app.save_answer = dir.path / "out.csv";
    EXPECT_EQ(
        json(database::export_transcriptions_csv(app, db)),
        R"({"success":false,"count":null,"cancelled":null,"error":"No transcriptions to export"})");
    EXPECT_TRUE(app.dialogs.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.csv"));
}

// With save_answer left unset, the dialog returns no path and the answer is cancelled rather than
// an error.
TEST_F(ExportTest, CancelledDialogWritesNothing) {
    add("a", "x", 1);
    EXPECT_EQ(json(database::export_transcriptions_csv(app, db)),
              R"({"success":false,"count":null,"cancelled":true,"error":null})");
    ASSERT_EQ(app.dialogs.size(), 1u);
    const auto& d = app.dialogs[0];
    EXPECT_EQ(d.title, "Export Transcription History");
    EXPECT_TRUE(std::regex_match(d.default_file_name,
                                 std::regex(R"(quilm-transcriptions-\d{4}-\d{2}-\d{2}\.csv)")))
        << d.default_file_name;
    EXPECT_EQ(d.default_file_name, database::default_export_file_name());
    ASSERT_EQ(d.filters.size(), 2u);
    EXPECT_EQ(d.filters[0].name, "CSV Files");
    EXPECT_EQ(d.filters[0].extensions, std::vector<std::string>{"csv"});
    EXPECT_EQ(d.filters[1].name, "All Files");
    EXPECT_EQ(d.filters[1].extensions, std::vector<std::string>{"*"});
}

// The target is pre-filled with 5000 bytes, more than the CSV, so the exact match below shows the
// old file was replaced rather than overwritten in place.
TEST_F(ExportTest, WritesNewestFirstOverALongerFile) {
    add("old", "first", 1000);
    add("new", "second", 2000);
    auto target = dir.path / "out.csv";
    std::ofstream(target) << std::string(5000, 'z');
    app.save_answer = target;
    std::vector<std::string> logged;
    core::set_log_observer([&](core::Level level, std::string_view target, std::string_view msg) {
        if (level == core::Level::Info && target == "quilm_desktop_lib::database")
            logged.emplace_back(msg);
    });
    auto result = database::export_transcriptions_csv(app, db);
    core::set_log_observer(nullptr);
    EXPECT_EQ(json(result), fmt::format(R"({{"success":true,"count":2,"cancelled":null,)"
                                        R"("error":null,"path":"{}"}})",
                                        target.string()));
    // Rows are written newest first, by created_at.
    EXPECT_EQ(core::read_file_text(target).value(), std::string(database::kCsvHeader) +
                                                        "new,second,1970-01-01 00:00:02,,,,,,No\n"
                                                        "old,first,1970-01-01 00:00:01,,,,,,No\n");
    EXPECT_EQ(logged, std::vector<std::string>{"[database] Exported 2 transcriptions to CSV"});
}

// The answer names the file for the page; a name that is no UTF-8 is shown with U+FFFD
// where its bytes cannot be read, and the file is still written under its own name.
TEST_F(ExportTest, AnswerNamesTheWrittenFileAlsoWhenItsNameIsNoUtf8) {
    // The chosen name contains the byte 0xFF, which is not valid UTF-8.
    add("a", "x", 1);
    app.save_answer = dir.path / "caf\xff.csv";
    EXPECT_EQ(json(database::export_transcriptions_csv(app, db)),
              fmt::format(R"({{"success":true,"count":1,"cancelled":null,"error":null,)"
                          R"("path":"{}/caf)"
                          "\xEF\xBF\xBD"
                          R"(.csv"}})",
                          dir.path.string()));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "caf\xff.csv"));
}

// An empty path is refused by name, and a folder that does not exist surfaces the OS error text.
TEST_F(ExportTest, BadLocationsAreRejected) {
    add("a", "x", 1);
    app.save_answer = std::filesystem::path();
    EXPECT_EQ(json(database::export_transcriptions_csv(app, db)),
              "error: Invalid file path selected");
    app.save_answer = dir.path / "missing" / "out.csv";
    EXPECT_EQ(json(database::export_transcriptions_csv(app, db)),
              "error: Failed to write CSV: No such file or directory (os error 2)");
}

// The export goes to a temporary file in the chosen folder, renamed into place: what
// stands at the chosen name is replaced, never written through, and a write that fails
// leaves neither a half-written file nor a temporary one.
TEST_F(ExportTest, WritesThroughATemporaryFileRenamedIntoPlace) {
    namespace fs = std::filesystem;
    // A 100 000-character text makes the CSV far larger than the 4096-byte limit below, so the
    // write fails partway through.
    add("a", std::string(100'000, 'w'), 1);
    const std::string csv = std::string(database::kCsvHeader) + "a," + std::string(100'000, 'w') +
                            ",1970-01-01 00:00:00,,,,,,No\n";
    const fs::path outside = dir.path / "outside.txt";
    const fs::path folder = dir.path / "chosen";
    const fs::path target = folder / "out.csv";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error; // empty: the export succeeds
        std::optional<rlim_t> file_size_limit = std::nullopt;
    };
    const Case cases[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, target); }, ""},
        {"a dangling link", [&] { fs::create_symlink(dir.path / "nowhere.csv", target); }, ""},
        {"a folder", [&] { fs::create_directory(target); },
         "error: Failed to write CSV: Is a directory (os error 21)"},
        {"a file, and the write fails halfway", [&] { std::ofstream(target) << "kept"; },
         "error: Failed to write CSV: File too large (os error 27)", rlim_t{4096}},
    };
    // Each case rebuilds the folder, restores the outside file, then plants what stands at the
    // target name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directory(folder);
        std::ofstream(outside) << "untouched";
        c.plant();
        app.save_answer = target;
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // SIGXFSZ is ignored so that writing past the limit fails with EFBIG (os error 27) instead
        // of ending the process.
        if (c.file_size_limit) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small{*c.file_size_limit, saved.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        auto result = json(database::export_transcriptions_csv(app, db));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Only out.csv remains, so no temporary file is left behind in any case.
        EXPECT_EQ(names, std::vector<std::string>{"out.csv"});
        // A link at the target is replaced, not written through: the file it pointed to keeps its
        // text, and a dangling link's target is never created.
        EXPECT_EQ(core::read_file_text(outside).value(), "untouched");
        EXPECT_FALSE(fs::exists(dir.path / "nowhere.csv"));
        if (c.error.empty()) {
            EXPECT_EQ(result, fmt::format(R"({{"success":true,"count":1,"cancelled":null,)"
                                          R"("error":null,"path":"{}"}})",
                                          target.string()));
            // The link is now a regular file holding the full CSV.
            EXPECT_FALSE(fs::is_symlink(target));
            EXPECT_EQ(core::read_file_text(target).value(), csv);
        } else {
            EXPECT_EQ(result, c.error);
            // For the folder case the target is still a directory; in the file case the earlier
            // text "kept" is untouched.
            if (fs::is_regular_file(target)) {
                EXPECT_EQ(core::read_file_text(target).value(), "kept");
            }
        }
    }
}

// A HistoryDb that was never initialised yields the database's own error text, and no dialog is
// shown.
TEST(ExportUninitialised, PassesTheDatabaseText) {
    TempDir dir;
    database::HistoryDb db;
    core::FakeContext app{core::app_paths_under(dir.path, dir.path)};
    EXPECT_EQ(json(database::export_transcriptions_csv(app, db)),
              "error: Database not initialized");
    EXPECT_TRUE(app.dialogs.empty());
}
