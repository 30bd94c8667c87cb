/*
 * Tests the transcription history store end to end. Each test opens a HistoryDb on a fresh
 * temporary folder, writes through it, and checks the results through the store's own reads. RawDb
 * is a second sqlite connection on the same file, used to plant what another program might write
 * and to compute the expected totals directly. The tests cover opening (a second open, an old
 * table, unwritable files and folders, a link as journal, a poisoned lock), list queries (search,
 * sort, paging, favourites), totals kept across writes, reads running beside writes, and stored
 * values that do not fit a record's types.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <thread>

#include "database/history_db.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unwritable.hpp"

using quilm::test::TempDir;
using namespace quilm;
using database::HistoryDb;
using database::ListQuery;
using database::TranscriptionRecord;

namespace {

// Sets only the three required fields; every other field keeps its default, so whole-record
// comparisons see exactly those defaults.
TranscriptionRecord record(std::string id, std::string text, std::int64_t created_at) {
    TranscriptionRecord r;
    r.id = std::move(id);
    r.text = std::move(text);
    r.created_at = created_at;
    return r;
}

// A second connection of the test's own, for what another program might write.
struct RawDb {
    // A failed open becomes a test failure instead of a throw, so the test goes on and its later
    // calls fail on their own.
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
            ADD_FAILURE() << sqlite3_errmsg(db);
        // As another program would: it waits while the history reads (its totals, read on a
        // thread of their own from the open on) instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
    }
    // A RawDb placed in a brace scope closes its connection at the scope's end, before the history
    // opens the file again.
    ~RawDb() { sqlite3_close(db); }
    // Runs one or more statements. A failure reports both the SQL and sqlite's message, then frees
    // the message that sqlite allocated.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << error;
            sqlite3_free(error);
        }
    }
    // The totals as the three sums over every row give them.
    database::TranscriptionStats sums() {
        // Reads column 0 of a one-row result as a double. The count and the word sum are cast back
        // to 32-bit integers by the caller.
        auto one = [&](const char* sql) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
            EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sql;
            double v = sqlite3_column_double(st, 0);
            sqlite3_finalize(st);
            return v;
        };
        // Words are spaces plus one for each non-empty text, so "two  words" counts 3 and "   "
        // counts 4. The text != '' filter makes an empty text count 0 rather than 1.
        return {static_cast<std::int32_t>(
                    one("SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), "
                        "0) FROM transcriptions WHERE text != ''")),
                one("SELECT COALESCE(SUM(audio_duration), 0) FROM transcriptions"),
                static_cast<std::int32_t>(one("SELECT COUNT(*) FROM transcriptions"))};
    }
    // Public so a test can prepare its own statements on the raw handle.
    sqlite3* db = nullptr;
};

// Gives each test a fresh folder and a store already opened on it.
class HistoryDbTest : public ::testing::Test {
protected:
    // ASSERT here ends the test before its body when the open fails.
    void SetUp() override { ASSERT_TRUE(db.init(dir.path)); }
    std::filesystem::path file() const { return dir.path / "quilm.db"; }
    // Checks that an insert hands back the id of the record it was given.
    void add(const TranscriptionRecord& r) {
        auto id = db.insert_transcription(r);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(*id, r.id);
    }
    // Returns the page's ids in the order listed. When the list call fails, the result is empty
    // and *total keeps whatever the caller put there, so a -1 sentinel shows that nothing was
    // read.
    std::vector<std::string> ids(const ListQuery& q, std::int32_t* total = nullptr) {
        auto page = db.list_transcriptions(q);
        EXPECT_TRUE(page) << page.error();
        std::vector<std::string> out;
        if (!page)
            return out;
        if (total)
            *total = page->total;
        for (const auto& r : page->transcriptions)
            out.push_back(r.id);
        return out;
    }

    // Declared before db, so db is destroyed first and its connections are closed before the
    // folder is removed.
    TempDir dir;
    HistoryDb db;
};

using Ids = std::vector<std::string>;

} // namespace

// On a fresh table every read answers zero or empty rather than an error; {} is the default list
// query.
TEST_F(HistoryDbTest, EmptyTable) {
    EXPECT_EQ(db.count_transcriptions().value(), 0);
    auto stats = db.transcription_stats().value();
    EXPECT_EQ(stats.total_count, 0);
    EXPECT_EQ(stats.total_duration, 0.0);
    EXPECT_EQ(stats.total_words, 0);
    auto page = db.list_transcriptions({}).value();
    EXPECT_EQ(page.total, 0);
    EXPECT_TRUE(page.transcriptions.empty());
    EXPECT_TRUE(db.export_rows().value().empty());
}

// Sets every field, including a size of 2^40 that needs 64 bits. The read-back record equals the
// original in every field except audio_file_path.
TEST_F(HistoryDbTest, RecordRoundTripDropsAudioPath) {
    TranscriptionRecord r = record("a", "hello world", 1733000000123);
    r.audio_file_path = "/tmp/x.wav";
    r.audio_duration = 2.5;
    r.audio_file_size = 1LL << 40;
    r.audio_sample_rate = 16000;
    r.audio_channels = 1;
    r.model = "whisper-tiny-en";
    r.source = "microphone";
    r.language = "en";
    r.confidence = 0.75;
    r.tags = "work";
    r.is_favorite = true;
    r.transcription_duration = 0.5;
    add(r);
    auto back = db.get_transcription_by_id("a").value();
    ASSERT_TRUE(back);
    // The store gives back no audio path, so the expected record drops it before the whole-record
    // comparison.
    r.audio_file_path.reset();
    EXPECT_EQ(*back, r);
}

// A second open keeps the rows but sets audio_file_path to NULL in every row, as counted directly
// from the file.
TEST_F(HistoryDbTest, SecondOpenKeepsRowsAndClearsAudioPaths) {
    add(record("a", "one", 1));
    add(record("b", "two", 2));
    {
        // Closed at the end of the block, before the second open.
        RawDb raw(file());
        raw.exec("UPDATE transcriptions SET audio_file_path = '/old.wav'");
    }
    HistoryDb again;
    ASSERT_TRUE(again.init(dir.path));
    EXPECT_EQ(again.count_transcriptions().value(), 2);
    RawDb raw(file());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT COUNT(*) FROM transcriptions WHERE audio_file_path IS NULL",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
}

// The table lacks a transcription_duration column. After init, the old row reads back with no
// duration and is_favorite false (the column default of 0), and a new row stores a duration and
// reads it back, so the open must have added the column.
TEST(HistoryDbOpen, OldTableGainsTranscriptionDuration) {
    TempDir dir;
    {
        RawDb raw(dir.path / "quilm.db");
        raw.exec("CREATE TABLE transcriptions (id TEXT PRIMARY KEY, text TEXT NOT NULL, "
                 "created_at INTEGER NOT NULL, audio_file_path TEXT, audio_duration REAL, "
                 "audio_file_size INTEGER, audio_sample_rate INTEGER, audio_channels INTEGER, "
                 "model TEXT, source TEXT, language TEXT, confidence REAL, tags TEXT, "
                 "is_favorite INTEGER DEFAULT 0)");
        raw.exec("INSERT INTO transcriptions (id, text, created_at) VALUES ('old', 'x', 7)");
    }
    HistoryDb db;
    ASSERT_TRUE(db.init(dir.path));
    auto old = db.get_transcription_by_id("old").value();
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->transcription_duration);
    EXPECT_FALSE(old->is_favorite);
    TranscriptionRecord r = record("new", "y", 8);
    r.transcription_duration = 1.25;
    ASSERT_TRUE(db.insert_transcription(r));
    EXPECT_EQ(db.get_transcription_by_id("new").value()->transcription_duration, 1.25);
}

// Before a successful init every call answers "Database not initialized". A failed init leaves the
// store in that state, as the last check shows.
TEST(HistoryDbOpen, FailuresAndStates) {
    TempDir dir;
    HistoryDb db;
    EXPECT_EQ(db.count_transcriptions().error(), "Database not initialized");
    EXPECT_EQ(db.export_rows().error(), "Database not initialized");
    EXPECT_EQ(db.update_transcription_fields("a", {}).error(), "Database not initialized");

    // A folder with the database file's name makes sqlite's open fail; the error is sqlite's text
    // followed by the path.
    std::filesystem::create_directory(dir.path / "quilm.db");
    EXPECT_EQ(db.init(dir.path).error(),
              "unable to open database file: " + (dir.path / "quilm.db").string());
    std::ofstream(dir.path / "file") << "x";
    // The folder path runs through a regular file, so the error is the operating system's text
    // with its error number, followed by the path.
    EXPECT_EQ(db.init(dir.path / "file" / "sub").error(),
              "Not a directory (os error 20): " + (dir.path / "file" / "sub").string());
    EXPECT_EQ(db.count_transcriptions().error(), "Database not initialized");
}

// The open only fails when it has something to change. With no stale audio path it opens even on
// an unwritable file or folder; when a path must be cleared it fails with an error ending in the
// file's path.
TEST(HistoryDbOpen, AHistoryThatCannotBeWrittenOpensWhenThereIsNothingToFix) {
    struct Case {
        bool folder;     // the folder cannot be written, else the file
        bool stale_path; // a row still holds an audio path, which the start clears
        bool opens;
    };
    const Case cases[] = {
        {false, false, true},
        {true, false, true},
        {false, true, false},
        {true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "folder " << c.folder << ", stale " << c.stale_path);
        TempDir dir;
        const auto file = dir.path / "quilm.db";
        {
            // Closed at the end of its block, before the file or folder is locked.
            HistoryDb first;
            ASSERT_TRUE(first.init(dir.path));
            ASSERT_TRUE(first.insert_transcription(record("a", "kept", 1)));
        }
        if (c.stale_path)
            RawDb(file).exec("UPDATE transcriptions SET audio_file_path = '/old.wav'");
        // The folder is locked in one pair of cases, the file itself in the other.
        Unwritable locked(c.folder ? dir.path : file);
        ASSERT_TRUE(locked.holds());
        HistoryDb db;
        auto opened = db.init(dir.path);
        EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error());
        if (c.opens) {
            EXPECT_EQ(db.count_transcriptions().value_or(-1), 1);
        } else {
            // The reason, then the file it concerns.
            EXPECT_TRUE(opened.error().ends_with(": " + file.string())) << opened.error();
        }
    }
}

// The history's journal is opened beside the file, through the folder's descriptor, and
// never through a link: a link standing in its place is refused, and the file it names is
// left as it was.
TEST(HistoryDbOpen, AJournalIsNeverWrittenThroughALink) {
    TempDir dir;
    TempDir elsewhere;
    const auto victim = elsewhere.path / "notes.txt";
    std::ofstream(victim) << "not the history's";
    HistoryDb db;
    ASSERT_TRUE(db.init(dir.path));
    ASSERT_TRUE(db.insert_transcription(record("a", "kept", 1)));
    // The link is placed after the first insert, so the store is already open when it meets the
    // link at the next write.
    std::filesystem::create_symlink(victim, dir.path / "quilm.db-journal");
    EXPECT_FALSE(db.insert_transcription(record("b", "not written", 2)));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the history's");
    // Once the link is gone the store still answers, and it holds only the first row.
    std::filesystem::remove(dir.path / "quilm.db-journal");
    EXPECT_EQ(db.count_transcriptions().value_or(-1), 1);
}

TEST(HistoryDbOpen, PoisonedLockStaysPoisoned) {
    TempDir dir;
    HistoryDb db;
    ASSERT_TRUE(db.init(dir.path));
    // The exception from the callback passes out of with_connection unchanged.
    EXPECT_THROW(db.with_connection(
                     [](sqlite3*) -> database::DbResult<int> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // From here on every call, including a new init, gives this text; a poisoned store is not
    // recovered by opening it again.
    const std::string poisoned =
        "Database lock poisoned: poisoned lock: another task failed inside";
    EXPECT_EQ(db.count_transcriptions().error(), poisoned);
    EXPECT_EQ(db.update_transcription_fields("a", {}).error(), poisoned);
    EXPECT_EQ(db.init(dir.path).error(), poisoned);
}

// The second insert fails with sqlite's constraint text and leaves the first row's text in place.
TEST_F(HistoryDbTest, DuplicateIdKeepsTheFirstRow) {
    add(record("a", "first", 1));
    auto dup = db.insert_transcription(record("a", "second", 2));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: transcriptions.id");
    EXPECT_EQ(db.get_transcription_by_id("a").value()->text, "first");
}

TEST_F(HistoryDbTest, GetDeleteUpdate) {
    add(record("a", "text", 1));
    EXPECT_FALSE(db.get_transcription_by_id("zz").value());
    EXPECT_FALSE(db.delete_transcription_by_id("zz").value());
    EXPECT_FALSE(db.update_transcription_fields("zz", {.text = "x"}).value());
    // An update with no fields set counts as changing nothing, even for an existing row. A missing
    // id gives false, not an error.
    EXPECT_FALSE(db.update_transcription_fields("a", {}).value());
    // A row whose value is already the one given still counts as updated.
    EXPECT_TRUE(db.update_transcription_fields("a", {.is_favorite = false}).value());
    // Fields in their positional order: text, favourite mark, tags, as the checks below read them.
    EXPECT_TRUE(db.update_transcription_fields("a", {"new", true, "t1"}).value());
    auto r = db.get_transcription_by_id("a").value();
    EXPECT_EQ(r->text, "new");
    EXPECT_TRUE(r->is_favorite);
    EXPECT_EQ(r->tags, "t1");
    EXPECT_TRUE(db.delete_transcription_by_id("a").value());
    EXPECT_FALSE(db.get_transcription_by_id("a").value());
}

// The search behaves as LIKE. % and _ keep their wildcard meaning, so "50%" finds "costs 50 euros"
// and "a_c" also finds "abc"; " " finds only texts with a space. ASCII letters fold case but É
// does not, so "CAF" finds "café" and "CAFÉ" finds nothing. Results are newest first, and total
// equals the number matched.
TEST_F(HistoryDbTest, SearchIsLikeWithWildcards) {
    add(record("blank", "two words", 1));
    add(record("pct", "costs 50 euros", 2));
    add(record("abc", "abc", 3));
    add(record("a_c", "a_c", 4));
    add(record("upper", "HELLO", 5));
    add(record("accent", "café", 6));
    struct Case {
        const char* query;
        Ids expect;
    };
    // The statement-like query finds nothing, and the count of 6 afterwards shows the table was
    // left intact.
    for (const auto& c : std::vector<Case>{
             {"", {"accent", "upper", "a_c", "abc", "pct", "blank"}},
             {" ", {"pct", "blank"}},
             {"50%", {"pct"}},
             {"a_c", {"a_c", "abc"}},
             {"hello", {"upper"}},
             {"CAF", {"accent"}},
             {"CAFÉ", {}},
             {"é", {"accent"}},
             {"%", {"accent", "upper", "a_c", "abc", "pct", "blank"}},
             {"'; DROP TABLE transcriptions; --", {}},
         }) {
        std::int32_t total = -1;
        EXPECT_EQ(ids({.search = c.query}, &total), c.expect) << c.query;
        EXPECT_EQ(total, static_cast<std::int32_t>(c.expect.size())) << c.query;
    }
    EXPECT_EQ(db.count_transcriptions().value(), 6);
}

// One row at a time, so each one-letter search can only find that row.
TEST_F(HistoryDbTest, EveryAsciiLetterMatchesEitherCase) {
    std::string lower = "abcdefghijklmnopqrstuvwxyz";
    std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    add(record("l", lower, 1));
    for (char c : upper)
        EXPECT_EQ(ids({.search = std::string(1, c)}), Ids{"l"}) << c;
    ASSERT_TRUE(db.delete_transcription_by_id("l").value());
    add(record("u", upper, 1));
    for (char c : lower)
        EXPECT_EQ(ids({.search = std::string(1, c)}), Ids{"u"}) << c;
}

// Rows are inserted out of order in every key, so each sort gives a distinct order. By default:
// created_at newest first (c, a, b). An unknown sort_by, including "Text" or "id", falls back to
// created_at but keeps the requested direction (b, a, c). A direction other than asc or desc in
// any case, such as "ASC " or "ascending", gives descending (c, b, a).
TEST_F(HistoryDbTest, SortAndDirectionComeFromFixedLists) {
    TranscriptionRecord b = record("b", "bravo", 1);
    b.audio_duration = 3.0;
    TranscriptionRecord a = record("a", "alpha", 2);
    a.audio_duration = 1.0;
    TranscriptionRecord c = record("c", "charlie", 3);
    c.audio_duration = 2.0;
    add(b);
    add(a);
    add(c);
    struct Case {
        std::optional<std::string> by;
        std::optional<std::string> order;
        Ids expect;
    };
    // The last case shows the direction is upper-cased with Unicode rules before the comparison,
    // not by ASCII alone.
    for (const auto& t : std::vector<Case>{
             {std::nullopt, std::nullopt, {"c", "a", "b"}},
             {"text", "asc", {"a", "b", "c"}},
             {"text", "DESC", {"c", "b", "a"}},
             {"audio_duration", "AsC", {"a", "c", "b"}},
             {"created_at", "ASC", {"b", "a", "c"}},
             {"Text", "ASC", {"b", "a", "c"}},
             {"id", "ASC", {"b", "a", "c"}},
             {"text; DROP TABLE transcriptions", "ASC", {"b", "a", "c"}},
             {"text", "ASC ", {"c", "b", "a"}},
             {"text", "ascending", {"c", "b", "a"}},
             {"text", "ASC; --", {"c", "b", "a"}},
             // U+017F (long s) upper-cases to S.
             {"text",
              "a\xC5\xBF"
              "c",
              {"a", "b", "c"}},
         }) {
        EXPECT_EQ(ids({.sort_by = t.by, .sort_order = t.order}), t.expect)
            << t.by.value_or("-") << " " << t.order.value_or("-");
    }
    EXPECT_EQ(db.count_transcriptions().value(), 3);
}

TEST_F(HistoryDbTest, LimitOffsetAndFavourites) {
    for (int i = 0; i < 5; ++i) {
        TranscriptionRecord r = record(std::to_string(i), "t", i);
        r.is_favorite = i % 2 == 0;
        add(r);
    }
    std::int32_t total = -1;
    // A limit of 0 lists no rows, but total still counts every match.
    EXPECT_EQ(ids({.limit = 0}, &total), Ids{});
    EXPECT_EQ(total, 5);
    // A negative limit lists everything past the offset: rows 4 and 3 are skipped, leaving 2, 1,
    // 0.
    EXPECT_EQ(ids({.limit = -1, .offset = 2}), (Ids{"2", "1", "0"}));
    // A negative offset acts as 0.
    EXPECT_EQ(ids({.limit = 2, .offset = -3}), (Ids{"4", "3"}));
    EXPECT_EQ(ids({.limit = 2, .offset = 1}, &total), (Ids{"3", "2"}));
    EXPECT_EQ(total, 5);
    // total counts the rows matching the filters, not the page: three favourites here.
    EXPECT_EQ(ids({.favorites_only = true}, &total), (Ids{"4", "2", "0"}));
    EXPECT_EQ(total, 3);
    EXPECT_EQ(ids({.favorites_only = false}), (Ids{"4", "3", "2", "1", "0"}));
    // Search, favourites and limit together: three favourites match "t", and the page holds only
    // the newest.
    EXPECT_EQ(ids({.limit = 1, .search = "t", .favorites_only = true}, &total), Ids{"4"});
    EXPECT_EQ(total, 3);
}

TEST_F(HistoryDbTest, WordAndDurationTotals) {
    TranscriptionRecord one = record("1", "two words", 1);
    one.audio_duration = 1.5;
    TranscriptionRecord two = record("2", "two  words", 2);
    two.audio_duration = 2.25;
    add(one);
    add(two);
    // Words come to 2 + 3 + 0 = 5. The durations 1.5 and 2.25 add exactly to 3.75, and a row with
    // no duration adds nothing.
    add(record("3", "", 3));
    auto stats = db.transcription_stats().value();
    EXPECT_EQ(stats.total_words, 5);
    EXPECT_EQ(stats.total_duration, 3.75);
    EXPECT_EQ(stats.total_count, 3);
    // Three spaces count as 4 words, so the total becomes 9.
    add(record("4", "   ", 4));
    EXPECT_EQ(db.transcription_stats().value().total_words, 9);
}

// The totals are read once and then kept by the writes: after each write they are what
// the sums over every row give, to the last digit of the duration (0.1 + 0.2 + 0.7 less
// 0.2 is not 0.1 + 0.7 in floating point), and a change by another program is seen.
TEST(HistoryDbTotals, FollowEveryWrite) {
    TempDir dir;
    const auto file = dir.path / "quilm.db";
    {
        HistoryDb first;
        ASSERT_TRUE(first.init(dir.path));
        // Durations of 0.1 * i have no exact binary form, so a total kept by adding and
        // subtracting would drift from the sums unless it is kept the same way.
        for (int i = 0; i < 50; ++i) {
            TranscriptionRecord r = record("old" + std::to_string(i), "an old  dictation", i);
            r.audio_duration = 0.1 * i;
            ASSERT_TRUE(first.insert_transcription(r));
        }
    }
    // A second store, so its totals come from reading the existing file.
    HistoryDb db;
    ASSERT_TRUE(db.init(dir.path));
    RawDb raw(file);
    // Duration is compared with EXPECT_EQ, so the store's total must match the SQL sum to the last
    // bit.
    auto expect_sums = [&](const std::string& after) {
        auto stats = db.transcription_stats();
        ASSERT_TRUE(stats) << after << ": " << stats.error();
        auto sums = raw.sums();
        EXPECT_EQ(stats->total_count, sums.total_count) << after;
        EXPECT_EQ(stats->total_words, sums.total_words) << after;
        EXPECT_EQ(stats->total_duration, sums.total_duration) << after;
    };
    expect_sums("the open");

    // Every step's record uses created_at 100; only the id, text and duration vary.
    auto with = [](std::string id, std::string text, std::optional<double> duration) {
        TranscriptionRecord r = record(std::move(id), std::move(text), 100);
        r.audio_duration = duration;
        return r;
    };
    struct Step {
        const char* what;
        std::function<void()> write;
    };
    // The refused insert reuses id "a", so the totals must not change. The updates and deletes of
    // no row must leave them unchanged too.
    const Step steps[] = {
        {"an insert", [&] { ASSERT_TRUE(db.insert_transcription(with("a", "two words", 0.1))); }},
        {"an insert without a duration",
         [&] { ASSERT_TRUE(db.insert_transcription(with("b", "   ", std::nullopt))); }},
        {"an insert of an empty text",
         [&] { ASSERT_TRUE(db.insert_transcription(with("c", "", 0.2))); }},
        {"an insert with a nul inside",
         [&] { ASSERT_TRUE(db.insert_transcription(with("d", std::string("a b\0c d", 7), 0.7))); }},
        {"a refused insert",
         [&] { ASSERT_FALSE(db.insert_transcription(with("a", "x y z", 9.0))); }},
        {"an update of the text",
         [&] { ASSERT_TRUE(db.update_transcription_fields("a", {.text = "now three words"})); }},
        {"an update to an empty text",
         [&] { ASSERT_TRUE(db.update_transcription_fields("b", {.text = ""})); }},
        {"an update of the favourite mark",
         [&] { ASSERT_TRUE(db.update_transcription_fields("a", {.is_favorite = true})); }},
        {"an update of no row",
         [&] { ASSERT_FALSE(db.update_transcription_fields("zz", {.text = "a b"}).value()); }},
        {"a delete", [&] { ASSERT_TRUE(db.delete_transcription_by_id("c").value()); }},
        {"a delete of an old row",
         [&] { ASSERT_TRUE(db.delete_transcription_by_id("old7").value()); }},
        {"a delete of no row", [&] { ASSERT_FALSE(db.delete_transcription_by_id("zz").value()); }},
        {"another program's insert",
         [&] {
             // Written through the raw connection, so the store sees it only through the file.
             raw.exec("INSERT INTO transcriptions (id, text, created_at, audio_duration) VALUES "
                      "('e', 'from elsewhere', 5, 0.3)");
         }},
        {"an insert after it", [&] { ASSERT_TRUE(db.insert_transcription(with("f", "f", 0.4))); }},
        {"another program's delete",
         [&] { raw.exec("DELETE FROM transcriptions WHERE id = 'old3'"); }},
    };
    // The totals are compared after each single step, so a drift is traced to the step that caused
    // it.
    for (const auto& step : steps) {
        step.write();
        expect_sums(step.what);
    }
}

// The totals are read on a thread of their own from the open on: whoever asks for them
// before that read has ended waits for it, and never gets a total of rows not yet counted.
TEST(HistoryDbTotals, AskedForWhileTheyAreRead) {
    TempDir dir;
    {
        HistoryDb first;
        ASSERT_TRUE(first.init(dir.path));
        // Opened while the first store is still open, so the rows come from another connection.
        RawDb raw(dir.path / "quilm.db");
        // 20000 rows, enough to make the totals read at the next open take time. Each row holds 3
        // words and a duration of 0.5.
        raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                 "INSERT INTO transcriptions (id, text, created_at, audio_duration) "
                 "SELECT 'r' || i, 'one two three', i, 0.5 FROM n");
    }
    HistoryDb db;
    ASSERT_TRUE(db.init(dir.path));
    // Four callers ask at once, each on its own thread.
    std::vector<std::future<database::DbResult<database::TranscriptionStats>>> asked;
    for (int i = 0; i < 4; ++i)
        asked.push_back(std::async(std::launch::async, [&] { return db.transcription_stats(); }));
    for (auto& answer : asked) {
        // Each answer is the full total: 20000 rows, 60000 words, and 10000.0 (exact, since 0.5 *
        // 20000 has an exact binary form).
        auto stats = answer.get();
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(stats->total_count, 20000);
        EXPECT_EQ(stats->total_words, 60000);
        EXPECT_EQ(stats->total_duration, 10000.0);
    }
}

// Reads run on connections of their own: a list, a count and a record are answered while
// a write holds the write connection, and the totals while a list runs.
TEST_F(HistoryDbTest, ReadsDoNotWaitForTheWriteConnection) {
    add(record("a", "alpha", 1));
    // Runs call on its own thread and fails unless the answer comes within 10 s; the future is
    // returned so its value can be checked later.
    auto within = [](auto call) {
        auto answer = std::async(std::launch::async, call);
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "no answer within 10 s while the write connection is held";
        return answer;
    };
    std::future<database::DbResult<database::TranscriptionPage>> page;
    std::future<database::DbResult<std::int32_t>> count;
    // Both reads start while this thread is inside the write connection's callback, so that
    // connection stays held until they have answered.
    ASSERT_TRUE(db.with_connection([&](sqlite3*) -> database::DbResult<bool> {
        page = within([&] { return db.list_transcriptions({.search = "alp"}); });
        count = within([&] { return db.count_transcriptions(); });
        return true;
    }));
    EXPECT_EQ(page.get().value().total, 1);
    EXPECT_EQ(count.get().value(), 1);
}

// A list still running when a newer one starts stops with "interrupted", and leaves its
// connection as it was: the newer list answers, and so does a write at once.
TEST_F(HistoryDbTest, ASupersededListStops) {
    // Rows r0 to r499, each with the text "row <i>".
    RawDb(file()).exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
        "INSERT INTO transcriptions (id, text, created_at) SELECT 'r' || i, 'row ' || i, i FROM n");
    // The next read connection's LIKE waits at its first row until it is let go, so the
    // list that runs there is still running when the newer one starts.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    } gate;
    // Matches every row, but its first call waits up to 10 s for the gate to open and tells the
    // test once it has entered.
    auto gated_like = [](sqlite3_context* context, int, sqlite3_value**) {
        auto* g = static_cast<Gate*>(sqlite3_user_data(context));
        std::unique_lock lock(g->mutex);
        if (!g->entered) {
            g->entered = true;
            g->changed.notify_all();
            g->changed.wait_for(lock, std::chrono::seconds(10), [&] { return g->open; });
        }
        sqlite3_result_int(context, 1);
    };
    // Replaces the two-argument like on the reader connection the next list will use.
    ASSERT_TRUE(db.with_reader([&](sqlite3* reader) -> database::DbResult<bool> {
        return sqlite3_create_function(reader, "like", 2, SQLITE_UTF8, &gate, gated_like, nullptr,
                                       nullptr) == SQLITE_OK;
    }));
    // The older list, which stops inside the gated like.
    auto older =
        std::async(std::launch::async, [&] { return db.list_transcriptions({.search = "row"}); });
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return gate.entered;
        })) << "the first list did not reach its search within 10 s";
    }
    // 11 rows contain "row 49": row 49 and rows 490 to 499. A gated like would have matched all
    // 500, so this list ran on another connection.
    std::int32_t total = 0;
    EXPECT_EQ(ids({.limit = 2, .search = "row 49"}, &total), (Ids{"r499", "r498"}));
    EXPECT_EQ(total, 11);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    // Once the gate opens, the older list ends with an error rather than its page.
    auto stopped = older.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "interrupted");
    // No read is left open on the file: the write goes through without waiting for one.
    add(record("new", "new", 1000));
}

TEST_F(HistoryDbTest, ForeignValuesGiveColumnTexts) {
    add(record("good", "fine", 5));
    add(record("fav2", "x", 1));
    {
        RawDb raw(file());
        // Raw SQL stores 2 in a column the store writes only as 0 or 1.
        raw.exec("UPDATE transcriptions SET is_favorite = 2 WHERE id = 'fav2'");
    }
    // A record reads any non-zero value as true, while an export row keeps the stored 2.
    EXPECT_TRUE(db.get_transcription_by_id("fav2").value()->is_favorite);
    auto rows = db.export_rows().value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].is_favorite, 2);

    {
        RawDb raw(file());
        // created_at holds text, which no integer field can take.
        raw.exec("INSERT INTO transcriptions (id, text, created_at) VALUES ('bad', 't', 'abc')");
    }
    const std::string bad_created = "Invalid column type Text at index: 2, name: created_at";
    EXPECT_EQ(db.export_rows().error(), bad_created);
    // Text sorts after integers, so the row is first on a newest-first page.
    EXPECT_EQ(db.list_transcriptions({}).error(), bad_created);
    // Oldest first with limit 1 stops before the bad row, so this list succeeds. The count and
    // totals do not read created_at and still answer.
    EXPECT_EQ(ids({.limit = 1, .sort_order = "ASC"}), Ids{"fav2"});
    EXPECT_EQ(db.count_transcriptions().value(), 3);
    EXPECT_TRUE(db.transcription_stats());

    struct Case {
        const char* sql;
        const char* expect;
    };
    // Each case also sets the previous case's column back to NULL, so only one bad value is in the
    // row at a time. The index in each error is the column's position in the table.
    for (auto c : std::initializer_list<Case>{
             {"UPDATE transcriptions SET audio_sample_rate = 1099511627776 WHERE id = 'good'",
              "Integer 1099511627776 out of range at index 6"},
             {"UPDATE transcriptions SET audio_sample_rate = NULL, model = x'00ff' WHERE id = "
              "'good'",
              "Invalid column type Blob at index: 8, name: model"},
             {"UPDATE transcriptions SET model = NULL, text = CAST(x'61ff' AS TEXT) WHERE id = "
              "'good'",
              "Conversion error from type Text at index: 1, invalid utf-8 sequence from index 1"},
         }) {
        RawDb raw(file());
        raw.exec(c.sql);
        EXPECT_EQ(db.get_transcription_by_id("good").error(), c.expect) << c.sql;
    }
}

// A history that can no longer be written: the write fails with SQLite's text, every read
// still answers the rows kept before it, and once the file can be written again so can the
// history. The file turned unwritable while open is the case where the failed write leaves
// a journal that SQLite must roll back before any read and cannot.
TEST(HistoryDbOpen, AFailedWriteLeavesTheHistoryReadable) {
    enum class Locked { FileWhileOpen, FileBeforeOpen, Folder };
    for (Locked what : {Locked::FileWhileOpen, Locked::FileBeforeOpen, Locked::Folder}) {
        SCOPED_TRACE(static_cast<int>(what));
        TempDir dir;
        TempDir temp; // where a copy of the history may go, to see that none stays
        // Points temporary files into temp, which must stay empty.
        ASSERT_EQ(::setenv("TMPDIR", temp.path.c_str(), 1), 0);
        const auto file = dir.path / "quilm.db";
        auto db = std::make_unique<HistoryDb>();
        ASSERT_TRUE(db->init(dir.path));
        for (int i = 0; i < 200; ++i) // more than a page, so the write touches several
            ASSERT_TRUE(db->insert_transcription(
                record("old" + std::to_string(i), std::string(300, 'a' + i % 26), i)));
        // Locked after the rows are written, except in FileBeforeOpen, where the store is reopened
        // on a file already locked.
        std::optional<Unwritable> locked;
        if (what == Locked::FileBeforeOpen) {
            db = std::make_unique<HistoryDb>();
            locked.emplace(file);
            ASSERT_TRUE(db->init(dir.path));
        } else {
            locked.emplace(what == Locked::Folder ? dir.path : file);
        }
        ASSERT_TRUE(locked->holds());

        // A second attempt shows that one failed write leaves nothing that breaks the next write
        // or the reads.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto added = db->insert_transcription(record("new", "lost", 1000));
            ASSERT_FALSE(added);
            EXPECT_FALSE(added.error().empty());
            if (what == Locked::FileWhileOpen) { // the journal SQLite cannot roll back
                EXPECT_GT(std::filesystem::file_size(dir.path / "quilm.db-journal"), 0u);
            }
            // The delete fails with an error, not with "no row".
            EXPECT_FALSE(db->delete_transcription_by_id("old1").has_value());
            auto count = db->count_transcriptions();
            ASSERT_TRUE(count) << count.error();
            EXPECT_EQ(*count, 200);
            auto stats = db->transcription_stats();
            ASSERT_TRUE(stats) << stats.error();
            EXPECT_EQ(stats->total_count, 200);
            auto page = db->list_transcriptions({});
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->total, 200);
            // A default list pages 100 rows, newest first, while total still counts all 200.
            ASSERT_EQ(page->transcriptions.size(), 100u);
            EXPECT_EQ(page->transcriptions.front().id, "old199");
            auto one = db->get_transcription_by_id("old1");
            ASSERT_TRUE(one && *one) << (one ? "none" : one.error());
            // old1 was written with i % 26 = 1, so its text is 300 b's.
            EXPECT_EQ((*one)->text, std::string(300, 'b'));
            auto rows = db->export_rows();
            ASSERT_TRUE(rows) << rows.error();
            EXPECT_EQ(rows->size(), 200u);
        }
        EXPECT_TRUE(std::filesystem::is_empty(temp.path));

        // Lifts the lock.
        locked.reset();
        if (what == Locked::FileBeforeOpen) { // opened for reading only: open it again
            db = std::make_unique<HistoryDb>();
            ASSERT_TRUE(db->init(dir.path));
        }
        // With the lock gone the write succeeds, and the new row at created_at 1000 lists first.
        auto added = db->insert_transcription(record("new", "kept", 1000));
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(db->count_transcriptions().value_or(-1), 201);
        EXPECT_EQ(db->list_transcriptions({}).value().transcriptions.front().id, "new");
        // A successful write leaves no journal behind.
        EXPECT_FALSE(std::filesystem::exists(dir.path / "quilm.db-journal"));
        ::unsetenv("TMPDIR");
    }
}
