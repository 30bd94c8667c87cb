// The history on 100,000 rows of dictation-like text: each operation beside the same
// statements run directly through the sqlite3 C API, and at the end the ratios.
//
//   ./bench/history_bench            (from the build folder)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <sqlite3.h>

#include "core/fake_context.hpp"
#include "database/commands.hpp"
#include "database/csv_export.hpp"
#include "database/history_db.hpp"
#include "dictation_rows.hpp"

namespace {

using namespace quilm;
namespace fs = std::filesystem;

using bench::kColumns;
using bench::kMarker;

// The folder name carries the process id, so two runs at once do not share a database. The folder
// is removed before filling and again at exit.
std::filesystem::path g_dir;
std::string g_db_file;
sqlite3* g_raw = nullptr; // the bare side: a connection of its own, same flags
std::unique_ptr<core::FakeContext> g_app;
core::CommandTable g_table;
// "%marker%": the wildcards on both sides let LIKE match the marker anywhere in the text.
std::string g_search_pattern;

// The order matters. init_database creates the database file, the raw connection then inserts the
// rows, and only then are the context and the command table set up. The process exits if init or
// insert fails.
void fill() {
    g_dir = fs::temp_directory_path() / fmt::format("quilm-history-bench-{}", getpid());
    fs::remove_all(g_dir);
    if (auto r = database::init_database(g_dir); !r) {
        std::fprintf(stderr, "init: %s\n", r.error().c_str());
        std::exit(1);
    }
    g_db_file = (g_dir / database::kDatabaseFileName).string();
    // Without SQLITE_OPEN_CREATE this opens only an existing file, the one init_database made.
    sqlite3_open_v2(g_db_file.c_str(), &g_raw,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // The raw connection waits up to 5 s for locks held by the other connection instead of failing
    // at once with SQLITE_BUSY.
    sqlite3_busy_timeout(g_raw, 5000);
    if (!bench::insert_rows(g_raw))
        std::exit(1);
    g_app = std::make_unique<core::FakeContext>(core::app_paths_under(g_dir, g_dir));
    g_app->save_answer = g_dir / "export.csv";
    database::register_commands(g_table);
    g_search_pattern = fmt::format("%{}%", kMarker);
}

// Steps a statement to the end, touching every column as a reader would.
std::size_t drain(sqlite3_stmt* st) {
    std::size_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                sink += static_cast<std::size_t>(sqlite3_column_int64(st, i));
                break;
            case SQLITE_FLOAT:
                sink += static_cast<std::size_t>(sqlite3_column_double(st, i));
                break;
            case SQLITE_TEXT:
                sink += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
                sink += *sqlite3_column_text(st, i);
                break;
            default:
                break;
            }
        }
    }
    return sink;
}

// Prepares, runs and finalizes on each call, so the bare side's timing includes preparing the
// statement. Texts are bound first, then integers, by position. For bare_list("WHERE text LIKE ?",
// {pattern}), the page query gets the pattern at 1, 100 at 2 (LIMIT) and 0 at 3 (OFFSET).
std::size_t bare(const std::string& sql, const std::vector<std::string>& texts,
                 const std::vector<std::int64_t>& ints) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(g_raw, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    int i = 1;
    for (const auto& t : texts)
        sqlite3_bind_text(st, i++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    for (auto v : ints)
        sqlite3_bind_int64(st, i++, v);
    std::size_t sink = drain(st);
    sqlite3_finalize(st);
    return sink;
}

std::string page_sql(const std::string& filter) {
    return fmt::format("SELECT {}\nFROM transcriptions {}\nORDER BY created_at DESC\nLIMIT ? "
                       "OFFSET ?",
                       kColumns, filter);
}

// The total count plus the 100 newest rows at offset 0, on the bare connection.
std::size_t bare_list(const std::string& filter, const std::vector<std::string>& texts) {
    return bare("SELECT COUNT(*) FROM transcriptions " + filter, texts, {}) +
           bare(page_sql(filter), texts, {100, 0});
}

// Runs a registered command through the command table. out holds the JSON dump, or the error text,
// that the responder was given by the time run_command returns. The name must be registered, since
// the find result is dereferenced unchecked.
std::string call(const std::string& name, core::Json args) {
    std::string out;
    core::CommandCall c{name, std::move(args), core::Responder([&](core::CommandResult r) {
                            out = r ? r->dump() : r.error();
                        }),
                        g_app.get()};
    core::run_command(*g_table.find(name), c);
    return out;
}

// --- get_transcriptions ------------------------------------------------------------

void BM_FirstPage_Bare(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(bare_list("", {}));
}
void BM_FirstPage_Operation(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(database::history_db().list_transcriptions({}));
}
void BM_FirstPage_Command(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(call("get_transcriptions", core::Json::object()));
}

// 1,000 rows match, but only the first 100 are fetched.
void BM_Search1pct_Bare(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(bare_list("WHERE text LIKE ?", {g_search_pattern}));
}
void BM_Search1pct_Operation(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(database::history_db().list_transcriptions({.search = kMarker}));
}
void BM_Search1pct_Command(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(call("get_transcriptions", {{"query", kMarker}}));
}

// 5,000 rows are favourites (every 20th).
void BM_Favourites_Bare(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(bare_list("WHERE is_favorite = 1", {}));
}
void BM_Favourites_Operation(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(
            database::history_db().list_transcriptions({.favorites_only = true}));
}
void BM_Favourites_Command(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(call("get_transcriptions", {{"favorite", true}}));
}

// --- get_transcription_stats ---------------------------------------------------------

void BM_Stats_Bare(benchmark::State& s) {
    for (auto _ : s) {
        benchmark::DoNotOptimize(bare("SELECT COUNT(*) FROM transcriptions", {}, {}));
        benchmark::DoNotOptimize(
            bare("SELECT COALESCE(SUM(audio_duration), 0) FROM transcriptions", {}, {}));
        // Counts words as spaces plus one per non-empty text, so "a b c." counts as 3.
        benchmark::DoNotOptimize(
            bare("SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) "
                 "FROM transcriptions WHERE text != ''",
                 {}, {}));
    }
}
void BM_Stats_Operation(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(database::history_db().transcription_stats());
}
void BM_Stats_Command(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(call("get_transcription_stats", core::Json::object()));
}

// --- add_transcription (one autocommit insert each) -----------------------------------

int g_next_id = 0;
// Braced initializers are evaluated left to right. The first call therefore gives id "bench-0" and
// created_at 1,800,000,000,001. The counter is shared by both Add benchmarks, so their ids never
// repeat.
core::Json new_record() {
    return {{"id", fmt::format("bench-{}", g_next_id++)},
            {"text", "A new dictation about the budget meeting on Thursday."},
            {"created_at", 1'800'000'000'000LL + g_next_id},
            {"audio_duration", 4.2},
            {"transcription_duration", 0.8},
            {"model", "whisper-tiny-en"},
            {"source", "microphone"},
            {"language", "en"},
            {"is_favorite", false}};
}

// Each iteration prepares, binds and steps one insert on its own, in autocommit. The durations
// passed equal the record's own values.
void BM_Add_Bare(benchmark::State& s) {
    const std::string sql = bench::insert_sql();
    for (auto _ : s) {
        core::Json r = new_record();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(g_raw, sql.c_str(), -1, &st, nullptr);
        bench::bind_row(st, r["id"], r["text"], r["created_at"].get<std::int64_t>(), 4.2, false,
                        0.8);
        benchmark::DoNotOptimize(sqlite3_step(st));
        sqlite3_finalize(st);
    }
}
void BM_Add_Command(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(call("add_transcription", {{"transcription", new_record()}}));
}

// --- export ------------------------------------------------------------------------

void BM_Export_Bare(benchmark::State& s) {
    const std::string sql = "SELECT id, text, created_at, audio_duration, model, source, "
                            "language, confidence, is_favorite\nFROM transcriptions ORDER BY "
                            "created_at DESC";
    for (auto _ : s)
        benchmark::DoNotOptimize(bare(sql, {}, {}));
}
void BM_Export_Operation(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(database::history_db().export_rows());
}
void BM_Export_Command(benchmark::State& s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(call("export_transcriptions_csv", core::Json::object()));
}

// Keeps each run's time per iteration and prints the ratios to the bare statements.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Records one time in milliseconds per benchmark function. Repetitions share a name: for
    // single runs the fastest is kept, while a median replaces whatever was there.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Single runs count by their fastest; with aggregates only, by the median.
            bool single = run.run_type == Run::RT_Iteration;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || !(single || median))
                continue;
            // The adjusted time is in the run's unit. Dividing by the unit's multiplier gives
            // seconds, and ×1e3 gives ms: with kMillisecond, 2.5 / 1e3 × 1e3 = 2.5.
            double ms =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
            auto [it, fresh] = times_.emplace(run.run_name.function_name, ms);
            if (!fresh)
                it->second = median ? ms : std::min(it->second, ms);
        }
    }
    // Prints one table row per operation. An operation with no recorded Operation run reads 0 and
    // shows "-" for that time and its ratio.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-14s %12s %12s %12s %10s %10s\n", "operation", "bare ms", "op ms",
                    "command ms", "op/bare", "cmd/bare");
        for (const char* name :
             {"FirstPage", "Search1pct", "Favourites", "Stats", "Add", "Export"}) {
            double b = get(fmt::format("BM_{}_Bare", name));
            double o = get(fmt::format("BM_{}_Operation", name));
            double c = get(fmt::format("BM_{}_Command", name));
            std::printf("%-14s %12.3f %12s %12.3f %10s %10.2f\n", name, b,
                        o > 0 ? fmt::format("{:.3f}", o).c_str() : "-", c,
                        o > 0 ? fmt::format("{:.2f}", o / b).c_str() : "-", c / b);
        }
    }

private:
    // 0.0 when no run of that name was recorded.
    double get(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times_;
};

} // namespace

// Initialize consumes the library's flags before the data is filled and the benchmarks are
// registered.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fill();
    for (auto [name, fn] :
         std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"BM_FirstPage_Bare", BM_FirstPage_Bare},
             {"BM_FirstPage_Operation", BM_FirstPage_Operation},
             {"BM_FirstPage_Command", BM_FirstPage_Command},
             {"BM_Search1pct_Bare", BM_Search1pct_Bare},
             {"BM_Search1pct_Operation", BM_Search1pct_Operation},
             {"BM_Search1pct_Command", BM_Search1pct_Command},
             {"BM_Favourites_Bare", BM_Favourites_Bare},
             {"BM_Favourites_Operation", BM_Favourites_Operation},
             {"BM_Favourites_Command", BM_Favourites_Command},
             {"BM_Stats_Bare", BM_Stats_Bare},
             {"BM_Stats_Operation", BM_Stats_Operation},
             {"BM_Stats_Command", BM_Stats_Command},
             {"BM_Export_Bare", BM_Export_Bare},
             {"BM_Export_Operation", BM_Export_Operation},
             {"BM_Export_Command", BM_Export_Command},
         })
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
    // Inserts wait for the disk; a fixed count keeps the table near its size.
    benchmark::RegisterBenchmark("BM_Add_Bare", BM_Add_Bare)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200);
    // Add has no Operation variant, so its table row shows "-" in those columns.
    benchmark::RegisterBenchmark("BM_Add_Command", BM_Add_Command)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200);
    // The custom reporter collects the times during the runs and prints the ratio table in
    // Finalize.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The context goes first, then the raw connection is closed, and only then is the folder
    // holding the database removed.
    g_app.reset();
    sqlite3_close(g_raw);
    fs::remove_all(g_dir);
    return 0;
}
