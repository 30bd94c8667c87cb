#include "database/history_db.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <initializer_list>
#include <span>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "core/fs.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace quilm::database {

namespace {

// The 15 record columns in field order. The statements put a line break between this
// list and "FROM", so the last column never runs into the keyword.
constexpr std::string_view kRecordColumns =
    "id, text, created_at, audio_file_path, audio_duration, audio_file_size, "
    "audio_sample_rate, audio_channels, model, source, language, confidence, tags, "
    "is_favorite, transcription_duration";

constexpr std::string_view kCreateTable = R"(CREATE TABLE IF NOT EXISTS transcriptions (
    id TEXT PRIMARY KEY,
    text TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    audio_file_path TEXT,
    audio_duration REAL,
    audio_file_size INTEGER,
    audio_sample_rate INTEGER,
    audio_channels INTEGER,
    model TEXT,
    source TEXT,
    language TEXT,
    confidence REAL,
    tags TEXT,
    is_favorite INTEGER DEFAULT 0
))";
constexpr std::string_view kAddDurationColumn =
    "ALTER TABLE transcriptions ADD COLUMN transcription_duration REAL";
constexpr std::string_view kAnyAudioPath =
    "SELECT EXISTS (SELECT 1 FROM transcriptions WHERE audio_file_path IS NOT NULL)";
constexpr std::string_view kClearAudioPaths =
    "UPDATE transcriptions SET audio_file_path = NULL WHERE audio_file_path IS NOT NULL";
constexpr std::string_view kIndexCreatedAt =
    "CREATE INDEX IF NOT EXISTS idx_transcriptions_created_at ON transcriptions(created_at)";
constexpr std::string_view kIndexFavorite =
    "CREATE INDEX IF NOT EXISTS idx_transcriptions_favorite ON transcriptions(is_favorite)";

constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM transcriptions";
constexpr std::string_view kSumDuration =
    "SELECT COALESCE(SUM(audio_duration), 0) FROM transcriptions";
constexpr std::string_view kSumWords =
    "SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) "
    "FROM transcriptions WHERE text != ''";
// One row's share of the totals, by the same sums: its duration and its word estimate.
constexpr std::string_view kRowShare =
    "SELECT audio_duration, CASE WHEN text != '' THEN LENGTH(text) - LENGTH(REPLACE(text, ' ', "
    "'')) + 1 ELSE 0 END FROM transcriptions WHERE id = ?";
// Changes when another connection has changed the file since this one last read it.
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kExportRows =
    "SELECT id, text, created_at, audio_duration, model, source, language, confidence, "
    "is_favorite\nFROM transcriptions ORDER BY created_at DESC";

// A value bound to a parameter: NULL, INTEGER, REAL or TEXT.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

template <class T> Value value_of(const std::optional<T>& v) {
    if (!v)
        return nullptr;
    if constexpr (std::is_same_v<T, std::string>)
        return std::string_view(*v);
    else if constexpr (std::is_integral_v<T>)
        return static_cast<std::int64_t>(*v);
    else
        return static_cast<double>(*v);
}

std::string connection_error(sqlite3* db) {
    return sqlite3_errmsg(db);
}

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Prepares `sql`, checks the parameter count and binds `values` to ?1, ?2, ...
    static DbResult<Statement> prepare(sqlite3* db, std::string_view sql,
                                       std::span<const Value> values = {}) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
            SQLITE_OK)
            return std::unexpected(connection_error(db));
        Statement st(db, raw);
        int needed = sqlite3_bind_parameter_count(raw);
        if (static_cast<std::size_t>(needed) != values.size())
            return std::unexpected(
                fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                            values.size(), needed));
        int index = 1;
        for (const Value& v : values) {
            int rc = std::visit(
                [&](const auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<X, std::nullptr_t>)
                        return sqlite3_bind_null(raw, index);
                    else if constexpr (std::is_same_v<X, std::int64_t>)
                        return sqlite3_bind_int64(raw, index, x);
                    else if constexpr (std::is_same_v<X, double>)
                        return sqlite3_bind_double(raw, index, x);
                    else
                        return sqlite3_bind_text(raw, index, x.data(), static_cast<int>(x.size()),
                                                 SQLITE_STATIC);
                },
                v);
            if (rc != SQLITE_OK)
                return std::unexpected(connection_error(db));
            ++index;
        }
        return st;
    }

    // true for a row, false when the statement is done.
    DbResult<bool> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        return std::unexpected(connection_error(db_));
    }

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Runs a statement that returns no rows.
DbResult<void> execute(sqlite3* db, std::string_view sql, std::span<const Value> values = {}) {
    auto st = Statement::prepare(db, sql, values);
    if (!st)
        return std::unexpected(std::move(st.error()));
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return {};
    }
}

const char* storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// Reads the columns of the current row by the field types they go into. The first
// column that fails keeps its error and every later read is skipped.
class RowReader {
public:
    explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

    std::optional<std::string> error;

    std::string text(int i) { return take(i, &RowReader::text_value, std::string()); }
    std::optional<std::string> opt_text(int i) {
        return take_opt(i, &RowReader::text_value, std::string());
    }
    std::int64_t i64(int i) { return take(i, &RowReader::i64_value, std::int64_t{}); }
    std::optional<std::int64_t> opt_i64(int i) {
        return take_opt(i, &RowReader::i64_value, std::int64_t{});
    }
    std::int32_t i32(int i) { return take(i, &RowReader::i32_value, std::int32_t{}); }
    std::optional<std::int32_t> opt_i32(int i) {
        return take_opt(i, &RowReader::i32_value, std::int32_t{});
    }
    double f64(int i) { return take(i, &RowReader::f64_value, 0.0); }
    std::optional<double> opt_f64(int i) { return take_opt(i, &RowReader::f64_value, 0.0); }

private:
    template <class T> using Reader = bool (RowReader::*)(int, int, T&);

    template <class T> T take(int i, Reader<T> reader, T fallback) {
        if (error)
            return fallback;
        T out = fallback;
        if (!(this->*reader)(i, sqlite3_column_type(stmt_, i), out))
            return fallback;
        return out;
    }
    template <class T> std::optional<T> take_opt(int i, Reader<T> reader, T fallback) {
        if (error || sqlite3_column_type(stmt_, i) == SQLITE_NULL)
            return std::nullopt;
        T out = take(i, reader, fallback);
        if (error)
            return std::nullopt;
        return out;
    }

    bool wrong_type(int i, int type) {
        error = fmt::format("Invalid column type {} at index: {}, name: {}",
                            storage_class_name(type), i, sqlite3_column_name(stmt_, i));
        return false;
    }
    bool text_value(int i, int type, std::string& out) {
        if (type != SQLITE_TEXT)
            return wrong_type(i, type);
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        std::string_view bytes(p ? p : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        if (std::size_t bad = core::utf8_valid_up_to(bytes); bad != bytes.size()) {
            error = fmt::format("Conversion error from type Text at index: {}, invalid utf-8 "
                                "sequence from index {}",
                                i, bad);
            return false;
        }
        out.assign(bytes);
        return true;
    }
    bool i64_value(int i, int type, std::int64_t& out) {
        if (type != SQLITE_INTEGER)
            return wrong_type(i, type);
        out = sqlite3_column_int64(stmt_, i);
        return true;
    }
    bool i32_value(int i, int type, std::int32_t& out) {
        if (type != SQLITE_INTEGER)
            return wrong_type(i, type);
        std::int64_t v = sqlite3_column_int64(stmt_, i);
        if (v < INT32_MIN || v > INT32_MAX) {
            error = fmt::format("Integer {} out of range at index {}", v, i);
            return false;
        }
        out = static_cast<std::int32_t>(v);
        return true;
    }
    bool f64_value(int i, int type, double& out) {
        if (type == SQLITE_INTEGER)
            out = static_cast<double>(sqlite3_column_int64(stmt_, i));
        else if (type == SQLITE_FLOAT)
            out = sqlite3_column_double(stmt_, i);
        else
            return wrong_type(i, type);
        return true;
    }

    sqlite3_stmt* stmt_;
};

DbResult<TranscriptionRecord> read_transcription_row(sqlite3_stmt* stmt) {
    RowReader row(stmt);
    TranscriptionRecord r;
    r.id = row.text(0);
    r.text = row.text(1);
    r.created_at = row.i64(2);
    r.audio_file_path = row.opt_text(3);
    r.audio_duration = row.opt_f64(4);
    r.audio_file_size = row.opt_i64(5);
    r.audio_sample_rate = row.opt_i32(6);
    r.audio_channels = row.opt_i32(7);
    r.model = row.opt_text(8);
    r.source = row.opt_text(9);
    r.language = row.opt_text(10);
    r.confidence = row.opt_f64(11);
    r.tags = row.opt_text(12);
    r.is_favorite = row.i32(13) != 0;
    r.transcription_duration = row.opt_f64(14);
    if (row.error)
        return std::unexpected(std::move(*row.error));
    return r;
}

DbResult<TranscriptionExportRow> read_export_row(sqlite3_stmt* stmt) {
    RowReader row(stmt);
    TranscriptionExportRow r;
    r.id = row.text(0);
    r.text = row.text(1);
    r.created_at = row.i64(2);
    r.audio_duration = row.opt_f64(3);
    r.model = row.opt_text(4);
    r.source = row.opt_text(5);
    r.language = row.opt_text(6);
    r.confidence = row.opt_f64(7);
    r.is_favorite = row.i32(8);
    if (row.error)
        return std::unexpected(std::move(*row.error));
    return r;
}

// One single-row statement read from its first column.
template <class T>
DbResult<T> query_single(sqlite3* db, std::string_view sql, std::span<const Value> values = {}) {
    auto st = Statement::prepare(db, sql, values);
    if (!st)
        return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(std::string("Query returned no rows"));
    RowReader reader(st->get());
    T out;
    if constexpr (std::is_same_v<T, double>)
        out = reader.f64(0);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        out = reader.i64(0);
    else
        out = reader.i32(0);
    if (reader.error)
        return std::unexpected(std::move(*reader.error));
    return out;
}

// Every row of a statement mapped by `map`, in the order SQLite returns them.
template <class Map>
auto query_rows(sqlite3* db, std::string_view sql, std::span<const Value> values, Map map,
                std::size_t expected_rows = 0)
    -> DbResult<std::vector<typename decltype(map(nullptr))::value_type>> {
    using T = typename decltype(map(nullptr))::value_type;
    auto st = Statement::prepare(db, sql, values);
    if (!st)
        return std::unexpected(std::move(st.error()));
    std::vector<T> out;
    out.reserve(expected_rows);
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return out;
        auto item = map(st->get());
        if (!item)
            return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
}

// One row's share of the totals; none when no row has that id.
struct RowShare {
    std::optional<double> duration;
    std::int64_t words = 0;
};

DbResult<std::optional<RowShare>> row_share(sqlite3* db, std::string_view id) {
    const Value values[] = {id};
    auto st = Statement::prepare(db, kRowShare, values);
    if (!st)
        return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::nullopt;
    RowReader reader(st->get());
    RowShare share{reader.opt_f64(0), reader.i64(1)};
    if (reader.error)
        return std::unexpected(std::move(*reader.error));
    return share;
}

// The i32 of a total kept as a wider sum, with the text its reading would fail with.
DbResult<std::int32_t> fit_i32(std::int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX)
        return std::unexpected(fmt::format("Integer {} out of range at index {}", v, 0));
    return static_cast<std::int32_t>(v);
}

// While it lives, the statements of `db` stop with SQLite's "interrupted" once `newest`
// no longer holds `ticket`; SQLite asks every 1000 virtual-machine steps.
class StopWhenSuperseded {
public:
    StopWhenSuperseded(sqlite3* db, const std::atomic<std::uint64_t>& newest, std::uint64_t ticket)
        : db_(db), newest_(newest), ticket_(ticket) {
        sqlite3_progress_handler(db_, 1000, &StopWhenSuperseded::superseded, this);
    }
    ~StopWhenSuperseded() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    StopWhenSuperseded(const StopWhenSuperseded&) = delete;
    StopWhenSuperseded& operator=(const StopWhenSuperseded&) = delete;

private:
    static int superseded(void* self) {
        auto* me = static_cast<StopWhenSuperseded*>(self);
        return me->newest_.load(std::memory_order_relaxed) != me->ticket_;
    }
    sqlite3* db_;
    const std::atomic<std::uint64_t>& newest_;
    std::uint64_t ticket_;
};

// "ASC" is the only text whose full upper-case mapping is ASC when it is made of a or
// A, then s, S or U+017F (long s, which upper-cases to S), then c or C.
bool upper_cases_to_asc(std::string_view s) {
    std::size_t i = 0;
    auto take = [&](std::string_view option) {
        if (s.substr(i, option.size()) != option)
            return false;
        i += option.size();
        return true;
    };
    bool a = take("a") || take("A");
    bool m = a && (take("s") || take("S") || take("\xC5\xBF"));
    bool c = m && (take("c") || take("C"));
    return c && i == s.size();
}

// SQLite's "unix" file system with one change: a file's full name is the name it is given,
// so "/proc/self/fd/N/quilm.db" stays a path through the folder's descriptor (the "unix"
// one resolves it to the folder's path, and the file, its journal and its WAL would then
// be opened by that path). A link standing in a file's place is refused.
int keep_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const std::size_t length = std::strlen(name);
    if (name[0] != '/' || length + 1 > static_cast<std::size_t>(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

sqlite3_vfs& unix_vfs() {
    static sqlite3_vfs* unix_one = sqlite3_vfs_find("unix");
    return *unix_one;
}

int open_not_through_link(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                          int* out_flags) {
    struct stat st {};
    if (name && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
        return SQLITE_CANTOPEN;
    return unix_vfs().xOpen(vfs, name, file, flags, out_flags);
}

const char* descriptor_vfs() {
    static const char* name = [] {
        static sqlite3_vfs vfs = unix_vfs();
        vfs.zName = "quilm-descriptor";
        vfs.xFullPathname = keep_full_pathname;
        vfs.xOpen = open_not_through_link;
        sqlite3_vfs_register(&vfs, 0);
        return vfs.zName;
    }();
    return name;
}

// A copy of `from` at `to` that its owner may read and write, whatever the modes of
// `from` (SQLite must roll the copy's journal back); it lies in a folder of this process's
// own, so nobody else reaches it meanwhile.
bool copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, ec))
        return false;
    std::filesystem::permissions(
        to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    return !ec;
}

DbResult<void> run_fixups(sqlite3* db) {
    if (auto r = execute(db, kCreateTable); !r)
        return r;
    // Refused on a table that has the column already; every error here is dropped.
    (void)execute(db, kAddDurationColumn);
    // The UPDATE needs write access even when it changes no row: a history that cannot
    // be written (a read-only file or folder) still opens when there is nothing to clear.
    auto stale = query_single<int>(db, kAnyAudioPath);
    if (!stale)
        return std::unexpected(std::move(stale.error()));
    if (*stale)
        if (auto r = execute(db, kClearAudioPaths); !r)
            return r;
    for (auto sql : {kIndexCreatedAt, kIndexFavorite})
        if (auto r = execute(db, sql); !r)
            return r;
    return {};
}

} // namespace

DbResult<sqlite3*> open_connection(int dir, const std::filesystem::path& shown, Access access) {
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (access == Access::read_write) {
        // SQLite would create the file 0644; an empty file made here first (0600) is taken
        // as a new database, and its journals get the same mode. Any failure is SQLite's to
        // report.
        if (int fd = ::openat(dir, kDatabaseFileName,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            fd >= 0)
            ::close(fd);
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        flags |= SQLITE_OPEN_READONLY;
    }
    const std::filesystem::path file = core::descriptor_path(dir) / kDatabaseFileName;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, descriptor_vfs());
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(fmt::format("{}: {}", message, shown.string()));
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    // A search counts its matches over every row: with a page cache of up to 32 MiB
    // (SQLite's default is 2 MiB) a history of some 100,000 dictations stays in memory from
    // one keystroke's search to the next instead of being read from the file again each
    // time. The cache grows only as far as the file is read. The write connection reads
    // every row only once, for the totals, and keeps SQLite's default.
    if (access == Access::read_only)
        sqlite3_exec(db, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
    return db;
}

const char* pick_sort_column(const std::optional<std::string>& sort_by) {
    if (sort_by) {
        for (const char* column : {"text", "audio_duration", "created_at"})
            if (*sort_by == column)
                return column;
    }
    return "created_at";
}

const char* pick_sort_direction(const std::optional<std::string>& sort_order) {
    return sort_order && upper_cases_to_asc(*sort_order) ? "ASC" : "DESC";
}

std::string HistoryDb::poisoned_text() {
    return fmt::format("Database lock poisoned: {}", core::kPoisonedLockText);
}

HistoryDb::~HistoryDb() {
    // The first totals are read on the write connection: they end before it closes.
    if (first_totals_.joinable())
        first_totals_.join();
    close_readers();
    drop_snapshot();
    sqlite3_close_v2(db_);
}

HistoryDb::ReadLease HistoryDb::lease_reader() {
    std::unique_lock lock(readers_mutex_);
    if (poisoned_ || !reader_dir_)
        return {};
    // The data folder is another one now: the read runs on the write connection, which
    // opens the history there first and moves the read connections with it.
    if (reader_folder_ && reader_folder_->generation() != reader_folder_generation_)
        return {};
    const std::uint64_t generation = reader_generation_;
    std::shared_ptr<const core::Fd> dir = reader_dir_;
    if (!idle_readers_.empty()) {
        sqlite3* db = idle_readers_.back();
        idle_readers_.pop_back();
        return ReadLease(this, db, generation, std::move(dir));
    }
    const std::filesystem::path shown = reader_shown_;
    lock.unlock();
    auto db = open_connection(dir->get(), shown, Access::read_only);
    return db ? ReadLease(this, *db, generation, std::move(dir)) : ReadLease();
}

void HistoryDb::retarget_readers(std::shared_ptr<const core::Fd> dir, std::filesystem::path shown) {
    std::vector<sqlite3*> idle;
    {
        std::lock_guard lock(readers_mutex_);
        ++reader_generation_;
        reader_dir_ = std::move(dir);
        reader_shown_ = std::move(shown);
        reader_folder_ = folder_;
        reader_folder_generation_ = generation_;
        idle.swap(idle_readers_);
    }
    for (sqlite3* db : idle)
        sqlite3_close_v2(db);
}

void HistoryDb::give_back(sqlite3* db, std::uint64_t generation) {
    // Two kept open: a search and the next letter's, which starts while the one before it
    // stops. Each holds its own page cache of the rows it has read.
    constexpr std::size_t kIdleReaders = 2;
    end_read(db);
    {
        std::lock_guard lock(readers_mutex_);
        if (generation == reader_generation_ && idle_readers_.size() < kIdleReaders) {
            idle_readers_.push_back(db);
            return;
        }
    }
    sqlite3_close_v2(db);
}

void HistoryDb::end_read(sqlite3* db) {
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void HistoryDb::close_readers() {
    std::vector<sqlite3*> idle;
    {
        std::lock_guard lock(readers_mutex_);
        idle.swap(idle_readers_);
    }
    for (sqlite3* db : idle)
        sqlite3_close_v2(db);
}

bool HistoryDb::stuck_on_journal(sqlite3* db) const {
    // SQLite answers a hot journal it cannot roll back with an I/O error (the file is open
    // for writing but refuses it) or a read-only error (the file could only be opened for
    // reading, or the connection only reads); any other failure is the read's own.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if (code != SQLITE_IOERR && code != SQLITE_READONLY)
        return false;
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name)
        return false;
    std::filesystem::path journal = name;
    journal += "-journal";
    std::error_code ec;
    return std::filesystem::file_size(journal, ec) != 0 && !ec;
}

void HistoryDb::read_well() {
    if (!has_snapshot_)
        return;
    std::lock_guard lock(mutex_);
    drop_snapshot();
}

sqlite3* HistoryDb::snapshot_for(sqlite3* db) {
    if (!stuck_on_journal(db))
        return nullptr;
    if (snapshot_)
        return snapshot_;
    std::filesystem::path journal = file_;
    journal += "-journal";
    std::error_code ec;
    // A folder of this process's own (0700), with copies only it may read (0600): they
    // hold every dictation. They are unlinked as soon as the copy is open and rolled back,
    // so nothing of them stays on disk, whenever and however the program ends.
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "quilm-history.XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data()))
        return nullptr;
    const std::filesystem::path folder = pattern;
    const std::filesystem::path copy = folder / kDatabaseFileName;
    std::filesystem::path copy_journal = copy;
    copy_journal += "-journal";
    sqlite3* opened = nullptr;
    if (copy_private(file_, copy) && copy_private(journal, copy_journal) &&
        sqlite3_open_v2(copy.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        // The first read rolls the copy's journal back.
        query_single<std::int32_t>(opened, "SELECT COUNT(*) FROM sqlite_master")) {
        sqlite3_extended_result_codes(opened, 1);
        snapshot_ = opened;
        has_snapshot_ = true;
    } else {
        sqlite3_close_v2(opened);
    }
    std::filesystem::remove_all(folder, ec);
    return snapshot_;
}

void HistoryDb::drop_snapshot() {
    sqlite3_close_v2(std::exchange(snapshot_, nullptr));
    has_snapshot_ = false;
}

namespace {

// The three sums over every row that the totals are made of.
struct RowSums {
    std::int32_t count = 0;
    double duration = 0.0;
    std::int32_t words = 0;
};

DbResult<RowSums> sum_rows(sqlite3* db) {
    auto count = query_single<std::int32_t>(db, kCountAll);
    if (!count)
        return std::unexpected(std::move(count.error()));
    auto duration = query_single<double>(db, kSumDuration);
    if (!duration)
        return std::unexpected(std::move(duration.error()));
    auto words = query_single<std::int32_t>(db, kSumWords);
    if (!words)
        return std::unexpected(std::move(words.error()));
    return RowSums{*count, *duration, *words};
}

// The history in the data folder held now: the folder's own descriptor, which the
// connection's file is reached through, and the connection, fixed up.
struct OpenedHistory {
    core::Fd dir;
    sqlite3* db = nullptr;
};

DbResult<OpenedHistory> open_history(core::DataFolder& folder) {
    // Every failure names the folder or file it concerns, as the open failure does: the
    // start ends with this text, and the user must know which file to look at.
    auto dir = folder.current();
    if (!dir)
        return std::unexpected(fmt::format("{}: {}", dir.error(), folder.path().string()));
    const std::filesystem::path shown_file = folder.path() / kDatabaseFileName;
    auto db = open_connection(dir->get(), shown_file, Access::read_write);
    if (!db)
        return std::unexpected(std::move(db.error()));
    if (auto r = run_fixups(*db); !r) {
        sqlite3_close_v2(*db);
        return std::unexpected(fmt::format("{}: {}", r.error(), shown_file.string()));
    }
    return OpenedHistory{std::move(*dir), *db};
}

} // namespace

DbResult<void> HistoryDb::init(std::shared_ptr<core::DataFolder> folder) {
    const std::uint64_t generation = folder->generation();
    auto opened = open_history(*folder);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    {
        std::lock_guard lock(mutex_);
        if (poisoned_) {
            sqlite3_close_v2(opened->db);
            return std::unexpected(poisoned_text());
        }
        sqlite3_close_v2(std::exchange(db_, opened->db));
        drop_snapshot();
        totals_.reset();
        folder_ = std::move(folder);
        generation_ = generation;
        dir_ = std::make_shared<const core::Fd>(std::move(opened->dir));
        file_ = core::descriptor_path(dir_->get()) / kDatabaseFileName;
        retarget_readers(dir_, folder_->path() / kDatabaseFileName);
    }
    // Whoever asks for the totals first finds them read, or waits for them on the lock.
    first_totals_ = std::jthread([this] {
        (void)with_connection([this](sqlite3* db) -> DbResult<void> {
            if (auto totals = current_totals(db); !totals)
                return std::unexpected(std::move(totals.error()));
            return {};
        });
    });
    return {};
}

DbResult<void> HistoryDb::init(const std::filesystem::path& dir) {
    return init(std::make_shared<core::DataFolder>(dir));
}

void HistoryDb::keep_up_with_folder() {
    if (!folder_)
        return;
    folder_->follow();
    const std::uint64_t generation = folder_->generation();
    if (generation == generation_)
        return;
    generation_ = generation;
    auto opened = open_history(*folder_);
    if (!opened) {
        core::log_warn("quilm_desktop_lib::database",
                       "[database] cannot open the history in the new data folder: {}; it goes "
                       "on in the one open",
                       opened.error());
        // The reads go on in the one open too.
        retarget_readers(dir_, folder_->path() / kDatabaseFileName);
        return;
    }
    sqlite3_close_v2(std::exchange(db_, opened->db));
    drop_snapshot();
    // What another program changed is noticed by the data version; a history opened anew
    // is another file altogether.
    totals_.reset();
    dir_ = std::make_shared<const core::Fd>(std::move(opened->dir));
    file_ = core::descriptor_path(dir_->get()) / kDatabaseFileName;
    retarget_readers(dir_, folder_->path() / kDatabaseFileName);
}

DbResult<std::string> HistoryDb::insert_transcription(const TranscriptionRecord& r) {
    return with_connection([&](sqlite3* db) -> DbResult<std::string> {
        static const std::string sql = fmt::format(
            "INSERT INTO transcriptions ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15)",
            kRecordColumns);
        const Value values[] = {std::string_view(r.id),
                                std::string_view(r.text),
                                r.created_at,
                                nullptr, // audio paths are never kept
                                value_of(r.audio_duration),
                                value_of(r.audio_file_size),
                                value_of(r.audio_sample_rate),
                                value_of(r.audio_channels),
                                value_of(r.model),
                                value_of(r.source),
                                value_of(r.language),
                                value_of(r.confidence),
                                value_of(r.tags),
                                std::int64_t{r.is_favorite ? 1 : 0},
                                value_of(r.transcription_duration)};
        if (auto done = execute(db, sql, values); !done)
            return std::unexpected(std::move(done.error()));
        // The new row comes last in the table (its rowid is the highest), so its duration
        // is added to the sum as a sum over every row adds it.
        adjust_totals([&](Totals& totals) {
            auto share = row_share(db, r.id);
            if (!share || !*share)
                return false;
            ++totals.count;
            if ((*share)->duration)
                totals.duration += *(*share)->duration;
            totals.words += (*share)->words;
            return true;
        });
        return r.id;
    });
}

DbResult<std::optional<TranscriptionRecord>>
HistoryDb::get_transcription_by_id(const std::string& id) {
    return with_reader([&](sqlite3* db) -> DbResult<std::optional<TranscriptionRecord>> {
        static const std::string sql =
            fmt::format("SELECT {}\nFROM transcriptions WHERE id = ?", kRecordColumns);
        const Value values[] = {std::string_view(id)};
        auto st = Statement::prepare(db, sql, values);
        if (!st)
            return std::unexpected(std::move(st.error()));
        auto row = st->step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return std::nullopt;
        auto record = read_transcription_row(st->get());
        if (!record)
            return std::unexpected(std::move(record.error()));
        return std::move(*record);
    });
}

DbResult<bool> HistoryDb::delete_transcription_by_id(const std::string& id) {
    return with_connection([&](sqlite3* db) -> DbResult<bool> {
        DbResult<std::optional<RowShare>> share = std::nullopt;
        if (totals_)
            share = row_share(db, id);
        const Value values[] = {std::string_view(id)};
        if (auto done = execute(db, "DELETE FROM transcriptions WHERE id = ?", values); !done)
            return std::unexpected(std::move(done.error()));
        const bool deleted = sqlite3_changes64(db) != 0;
        if (deleted)
            adjust_totals([&](Totals& totals) {
                if (!share || !*share)
                    return false;
                --totals.count;
                if ((*share)->duration)
                    totals.duration_summed = false;
                totals.words -= (*share)->words;
                return true;
            });
        return deleted;
    });
}

DbResult<bool> HistoryDb::update_transcription_fields(const std::string& id,
                                                      const TranscriptionUpdate& update) {
    return with_connection([&](sqlite3* db) -> DbResult<bool> {
        std::vector<std::string_view> assignments;
        std::vector<Value> values;
        if (update.text) {
            assignments.push_back("text = ?");
            values.emplace_back(std::string_view(*update.text));
        }
        if (update.is_favorite) {
            assignments.push_back("is_favorite = ?");
            values.emplace_back(std::int64_t{*update.is_favorite ? 1 : 0});
        }
        if (update.tags) {
            assignments.push_back("tags = ?");
            values.emplace_back(std::string_view(*update.tags));
        }
        if (assignments.empty())
            return false;
        values.emplace_back(std::string_view(id));
        // Of the fields, only the text has a share in the totals.
        DbResult<std::optional<RowShare>> before = std::nullopt;
        if (totals_ && update.text)
            before = row_share(db, id);
        auto sql =
            fmt::format("UPDATE transcriptions SET {} WHERE id = ?", fmt::join(assignments, ", "));
        if (auto done = execute(db, sql, values); !done)
            return std::unexpected(std::move(done.error()));
        const bool updated = sqlite3_changes64(db) != 0;
        if (updated && update.text)
            adjust_totals([&](Totals& totals) {
                auto after = row_share(db, id);
                if (!before || !*before || !after || !*after)
                    return false;
                totals.words += (*after)->words - (*before)->words;
                return true;
            });
        return updated;
    });
}

DbResult<std::int32_t> HistoryDb::count_transcriptions() {
    return with_reader([&](sqlite3* db) { return query_single<std::int32_t>(db, kCountAll); });
}

DbResult<const HistoryDb::Totals*> HistoryDb::current_totals(sqlite3* db) {
    auto version = query_single<std::int64_t>(db, kDataVersion);
    if (!version)
        return std::unexpected(std::move(version.error()));
    if (totals_ && totals_->version == *version) {
        if (!totals_->duration_summed) {
            auto duration = query_single<double>(db, kSumDuration);
            if (!duration)
                return std::unexpected(std::move(duration.error()));
            totals_->duration = *duration;
            totals_->duration_summed = true;
        }
        return &*totals_;
    }
    totals_.reset();
    auto sums = sum_rows(db);
    if (!sums)
        return std::unexpected(std::move(sums.error()));
    totals_ = Totals{*version, sums->count, sums->duration, sums->words, true};
    return &*totals_;
}

DbResult<TranscriptionStats> HistoryDb::transcription_stats() {
    auto kept = with_connection([&](sqlite3* db) -> DbResult<std::optional<TranscriptionStats>> {
        auto totals = current_totals(db);
        if (!totals) {
            // A file that cannot be read for a journal it cannot roll back: the sums are
            // read on a copy, as every read then is.
            if (stuck_on_journal(db))
                return std::nullopt;
            return std::unexpected(std::move(totals.error()));
        }
        auto count = fit_i32((*totals)->count);
        if (!count)
            return std::unexpected(std::move(count.error()));
        auto words = fit_i32((*totals)->words);
        if (!words)
            return std::unexpected(std::move(words.error()));
        return TranscriptionStats{*words, (*totals)->duration, *count};
    });
    if (!kept)
        return std::unexpected(std::move(kept.error()));
    if (*kept)
        return **kept;
    auto summed = [&](sqlite3* db) -> DbResult<TranscriptionStats> {
        auto sums = sum_rows(db);
        if (!sums)
            return std::unexpected(std::move(sums.error()));
        return TranscriptionStats{sums->words, sums->duration, sums->count};
    };
    return read_on_writer(summed);
}

DbResult<TranscriptionPage> HistoryDb::list_transcriptions(const ListQuery& query) {
    const std::uint64_t ticket = ++newest_list_;
    return with_reader([&](sqlite3* db) -> DbResult<TranscriptionPage> {
        // The total and the page see one state of the file (the read ends with the
        // connection's use), and stop once a newer list has begun.
        if (auto begun = execute(db, "BEGIN"); !begun)
            return std::unexpected(std::move(begun.error()));
        StopWhenSuperseded stop(db, newest_list_, ticket);
        std::vector<std::string_view> conditions;
        std::vector<Value> values;
        std::string pattern;
        // The search text goes in unescaped, so % and _ inside it are LIKE wildcards.
        if (query.search && !query.search->empty()) {
            pattern = fmt::format("%{}%", *query.search);
            conditions.push_back("text LIKE ?");
            values.emplace_back(std::string_view(pattern));
        }
        if (query.favorites_only.value_or(false))
            conditions.push_back("is_favorite = 1");
        std::string filter = conditions.empty()
                                 ? std::string()
                                 : fmt::format("WHERE {}", fmt::join(conditions, " AND "));

        auto total = query_single<std::int32_t>(
            db, fmt::format("SELECT COUNT(*) FROM transcriptions {}", filter), values);
        if (!total)
            return std::unexpected(std::move(total.error()));

        auto page_sql = fmt::format("SELECT {}\nFROM transcriptions {}\nORDER BY {} {}\nLIMIT ? "
                                    "OFFSET ?",
                                    kRecordColumns, filter, pick_sort_column(query.sort_by),
                                    pick_sort_direction(query.sort_order));
        const std::int32_t limit = query.limit.value_or(100);
        values.emplace_back(std::int64_t{limit});
        values.emplace_back(std::int64_t{query.offset.value_or(0)});
        // A page holds at most `limit` rows (and at most `total`); negative means no limit.
        auto expected = static_cast<std::size_t>(std::clamp(limit < 0 ? *total : limit, 0, *total));
        auto rows = query_rows(db, page_sql, values, read_transcription_row, expected);
        if (!rows)
            return std::unexpected(std::move(rows.error()));
        return TranscriptionPage{*total, std::move(*rows)};
    });
}

DbResult<std::vector<TranscriptionExportRow>> HistoryDb::export_rows() {
    return with_reader(
        [&](sqlite3* db) { return query_rows(db, kExportRows, {}, read_export_row); });
}

HistoryDb& history_db() {
    // Never destroyed: worker threads may still use it while the process exits.
    static HistoryDb* db = new HistoryDb();
    return *db;
}

DbResult<void> init_database(std::shared_ptr<core::DataFolder> folder) {
    return history_db().init(std::move(folder));
}

DbResult<void> init_database(const std::filesystem::path& dir) {
    return history_db().init(dir);
}

} // namespace quilm::database
