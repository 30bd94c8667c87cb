// The transcription history: one SQLite file, quilm.db, in the application-data folder.
// Writes go through one connection behind one lock; reads run on read connections of their
// own, so a list or a search never waits for another read or for a write. Every operation
// prepares and finalizes its own statements, binds every value as a parameter and answers
// its result or one error text. The totals are read once and then kept up to date by the
// writes, instead of being summed over every row each time they are asked for. The file,
// its journal and its WAL are opened through the data folder's descriptor, never by the
// folder's path; when the data folder changes (it was moved aside, replaced or removed),
// the history is opened again in the folder now at its path, so what is saved after the
// change lands there.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_folder.hpp"
#include "core/unique_fd.hpp"
#include "database/record.hpp"

struct sqlite3;

namespace quilm::database {

template <class T> using DbResult = std::expected<T, std::string>;

inline constexpr const char* kDatabaseFileName = "quilm.db";

// One row as the CSV export reads it; `is_favorite` stays the stored integer.
struct TranscriptionExportRow {
    std::string id;
    std::string text;
    std::int64_t created_at = 0;
    std::optional<double> audio_duration;
    std::optional<std::string> model;
    std::optional<std::string> source;
    std::optional<std::string> language;
    std::optional<double> confidence;
    std::int32_t is_favorite = 0;
};

struct TranscriptionStats {
    std::int32_t total_words = 0;
    double total_duration = 0.0;
    std::int32_t total_count = 0;
};

struct TranscriptionPage {
    std::int32_t total = 0;
    std::vector<TranscriptionRecord> transcriptions;
};

// What `get_transcriptions` passes on; absent values take the defaults (limit 100,
// offset 0, newest first).
struct ListQuery {
    std::optional<std::int32_t> limit = std::nullopt;
    std::optional<std::int32_t> offset = std::nullopt;
    std::optional<std::string> sort_by = std::nullopt;
    std::optional<std::string> sort_order = std::nullopt;
    std::optional<std::string> search = std::nullopt;
    std::optional<bool> favorites_only = std::nullopt;
};

// The sort column and direction come only from fixed lists: "text", "audio_duration" or
// "created_at" (anything else is "created_at"); "ASC" when the text upper-cases to ASC,
// else "DESC".
const char* pick_sort_column(const std::optional<std::string>& sort_by);
const char* pick_sort_direction(const std::optional<std::string>& sort_order);

// How a connection to the history is opened: the one that writes, or one that only reads.
enum class Access { read_write, read_only };

// Opens quilm.db in the open folder `dir`, through that descriptor, which the caller keeps
// open for the connection's life (`shown` names the file in the error), with the program's
// connection settings. Every connection to the history is opened here.
DbResult<sqlite3*> open_connection(int dir, const std::filesystem::path& shown, Access access);

// A history with its write connection, read connections, lock and poison mark. The program
// uses the one returned by `history_db()`; tests make their own.
class HistoryDb {
public:
    HistoryDb() = default;
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Opens (or creates) quilm.db in the data folder held now, runs the schema fix-ups and
    // stores the connection, replacing one stored before; the errors name the file by the
    // folder's path. The history follows the folder from then on. Then reads the totals on
    // a thread of their own, so they are at hand when first asked for.
    DbResult<void> init(std::shared_ptr<core::DataFolder> folder);
    // The same in the folder at `dir`, held by a data folder of its own.
    DbResult<void> init(const std::filesystem::path& dir);

    DbResult<std::string> insert_transcription(const TranscriptionRecord& record);
    DbResult<std::optional<TranscriptionRecord>> get_transcription_by_id(const std::string& id);
    DbResult<bool> delete_transcription_by_id(const std::string& id);
    DbResult<bool> update_transcription_fields(const std::string& id,
                                               const TranscriptionUpdate& update);
    DbResult<std::int32_t> count_transcriptions();
    // The totals kept since they were read; read again (the three sums over every row)
    // when another program has changed the file, and the duration summed again after a
    // delete, so the answer is always what the sums would give.
    DbResult<TranscriptionStats> transcription_stats();
    // Answers only the newest list: one still running when another starts ends with
    // SQLite's "interrupted", so the search of each typed letter stops when the next
    // letter's begins. The total and the page are read in one read transaction.
    DbResult<TranscriptionPage> list_transcriptions(const ListQuery& query);
    DbResult<std::vector<TranscriptionExportRow>> export_rows();

    // Runs `body(sqlite3*)` on the write connection under the lock: the poisoned-lock text
    // or "Database not initialized" without running it; an exception escaping `body`
    // poisons the lock for good and goes on unwinding. It first looks whether the data
    // folder is still the one at its path (one stat).
    template <class F> auto with_connection(F&& body) -> decltype(body((sqlite3*)nullptr)) {
        std::lock_guard lock(mutex_);
        if (poisoned_)
            return std::unexpected(poisoned_text());
        if (!db_)
            return std::unexpected(std::string("Database not initialized"));
        auto in_folder = [&](sqlite3*) {
            keep_up_with_folder();
            return body(db_);
        };
        return guarded(in_folder, db_);
    }

    // For an operation that only reads: `body` runs on a read connection of its own, with
    // no lock shared with other reads or the writes. Where no read connection can be
    // opened, or the read fails on a journal that a connection which only reads cannot roll
    // back, it runs as before on the write connection (read_on_writer).
    template <class F> auto with_reader(F&& body) -> decltype(body((sqlite3*)nullptr)) {
        if (ReadLease lease = lease_reader()) {
            auto answer = guarded(body, lease.get());
            if (answer) {
                read_well();
                return answer;
            }
            if (!stuck_on_journal(lease.get()))
                return answer;
        }
        return read_on_writer(body);
    }

    static std::string poisoned_text();

private:
    // A read connection taken from the pool for one read; given back (or closed) when the
    // lease ends, with the read transaction the read began ended. It keeps the folder the
    // connection reaches its files through open while it reads.
    class ReadLease {
    public:
        ReadLease() = default;
        ReadLease(HistoryDb* owner, sqlite3* db, std::uint64_t generation,
                  std::shared_ptr<const core::Fd> dir)
            : owner_(owner), db_(db), generation_(generation), dir_(std::move(dir)) {}
        ReadLease(ReadLease&& other) noexcept
            : owner_(other.owner_), db_(std::exchange(other.db_, nullptr)),
              generation_(other.generation_), dir_(std::move(other.dir_)) {}
        ReadLease(const ReadLease&) = delete;
        ReadLease& operator=(const ReadLease&) = delete;
        ReadLease& operator=(ReadLease&&) = delete;
        ~ReadLease() {
            if (db_)
                owner_->give_back(db_, generation_);
        }
        explicit operator bool() const { return db_ != nullptr; }
        sqlite3* get() const { return db_; }

    private:
        HistoryDb* owner_ = nullptr;
        sqlite3* db_ = nullptr;
        std::uint64_t generation_ = 0;
        std::shared_ptr<const core::Fd> dir_;
    };

    // The totals as the three sums over every row gave them, kept up to date by the writes
    // of this process since. `version` is the write connection's data version they belong
    // to: it changes only when another connection (another program) changes the file.
    struct Totals {
        std::int64_t version = 0;
        std::int64_t count = 0;
        double duration = 0.0;
        std::int64_t words = 0;
        // false after a delete: a sum with a term taken out can differ in its last digit
        // from the sum of the rows left, so the duration is summed again when next asked.
        bool duration_summed = true;
    };

    template <class F> auto guarded(F& body, sqlite3* db) -> decltype(body((sqlite3*)nullptr)) {
        try {
            return body(db);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // As with_reader, on the write connection under its lock. A write that failed part-way
    // (the file turned read-only or immutable while open, a full disk) can leave a hot
    // journal beside the file that SQLite must roll back before any read, and cannot while
    // the file stays unwritable: every read would then fail although the rows are all
    // there. Such a read runs again on a private copy of the file and its journal, on which
    // SQLite does roll back, so it answers the history as it was before the failed write.
    template <class F> auto read_on_writer(F& body) -> decltype(body((sqlite3*)nullptr)) {
        return with_connection([&](sqlite3* db) -> decltype(body((sqlite3*)nullptr)) {
            auto answer = body(db);
            if (answer) {
                end_read(db);
                drop_snapshot();
                return answer;
            }
            // Judged by the failed statement's code, before the read is ended.
            sqlite3* copy = snapshot_for(db);
            end_read(db);
            if (!copy)
                return answer;
            auto again = body(copy);
            end_read(copy);
            return again;
        });
    }

    // A read connection: an idle one, else a new one; none when the history is not open,
    // the lock is poisoned or no connection could be opened.
    ReadLease lease_reader();
    void give_back(sqlite3* db, std::uint64_t generation);
    // Ends the read transaction a read began, if any.
    static void end_read(sqlite3* db);
    void close_readers();
    // With the lock held: the read connections from now on open quilm.db in `dir` (named
    // `shown` in errors), those open before are closed (the idle ones at once).
    void retarget_readers(std::shared_ptr<const core::Fd> dir, std::filesystem::path shown);
    // Whether `db`'s last statement failed on a hot journal it could not roll back.
    bool stuck_on_journal(sqlite3* db) const;
    // A read on a read connection went well: a copy made while the file was stuck goes.
    void read_well();

    // Where the data folder is another one now, the history opened there takes the place
    // of the one open, and the read connections move there too; the lock is held.
    void keep_up_with_folder();

    // The rolled-back copy after `db`'s read failed on a journal it cannot roll back, or
    // null when that is not why it failed; made once and kept while the file stays stuck.
    sqlite3* snapshot_for(sqlite3* db);
    void drop_snapshot();

    // With the lock held: the totals, read again when they are missing or another program
    // changed the file; an error when the sums fail.
    DbResult<const Totals*> current_totals(sqlite3* db);
    // With the lock held, after a write: `change` applied to the totals; when it cannot be
    // (a failed read of the row's share), they are dropped and read again when next asked.
    template <class F> void adjust_totals(F&& change) {
        if (totals_ && !change(*totals_))
            totals_.reset();
    }

    std::mutex mutex_;
    std::atomic<bool> poisoned_ = false;
    sqlite3* db_ = nullptr;
    std::shared_ptr<core::DataFolder> folder_;
    std::uint64_t generation_ = 0; // the folder's generation the connection was opened in
    // The folder the connection's file is in, shared with the read connections opened there.
    std::shared_ptr<const core::Fd> dir_;
    std::filesystem::path file_; // "/proc/self/fd/{dir_}/quilm.db"
    sqlite3* snapshot_ = nullptr;
    std::atomic<bool> has_snapshot_ = false;
    std::optional<Totals> totals_;
    std::jthread first_totals_;

    // The read connections. `generation` changes when the history is opened anew (init, or
    // the data folder followed): a connection to the file opened before is closed when
    // given back, and the idle ones at once.
    std::mutex readers_mutex_;
    std::shared_ptr<const core::Fd> reader_dir_;
    std::filesystem::path reader_shown_;
    // The data folder and its generation the read connections open their files in.
    std::shared_ptr<core::DataFolder> reader_folder_;
    std::uint64_t reader_folder_generation_ = 0;
    std::uint64_t reader_generation_ = 0;
    std::vector<sqlite3*> idle_readers_;

    // Tickets of the list operations: a list whose ticket is no longer the newest stops.
    std::atomic<std::uint64_t> newest_list_ = 0;
};

// The process-wide history, never closed.
HistoryDb& history_db();

// Opens the process-wide history in the data folder; called once by the set-up hook.
DbResult<void> init_database(std::shared_ptr<core::DataFolder> folder);
DbResult<void> init_database(const std::filesystem::path& dir);

} // namespace quilm::database
