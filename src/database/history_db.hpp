// The transcription history: one SQLite file, quilm.db, in the application-data folder,
// behind one process-wide connection. Every operation takes the connection's lock for
// its whole run, prepares and finalizes its own statements, binds every value as a
// parameter and answers its result or one error text. The file, its journal and its WAL
// are opened through the data folder's descriptor, never by the folder's path; when the
// data folder changes (it was moved aside, replaced or removed), the history is opened
// again in the folder now at its path, so what is saved after the change lands there.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// A connection slot with its lock and poison mark. The program uses the one returned by
// `history_db()`; tests make their own.
class HistoryDb {
public:
    HistoryDb() = default;
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Opens (or creates) quilm.db in the data folder held now, runs the schema fix-ups and
    // stores the connection, replacing one stored before; the errors name the file by the
    // folder's path. The history follows the folder from then on.
    DbResult<void> init(std::shared_ptr<core::DataFolder> folder);
    // The same in the folder at `dir`, held by a data folder of its own.
    DbResult<void> init(const std::filesystem::path& dir);

    DbResult<std::string> insert_transcription(const TranscriptionRecord& record);
    DbResult<std::optional<TranscriptionRecord>> get_transcription_by_id(const std::string& id);
    DbResult<bool> delete_transcription_by_id(const std::string& id);
    DbResult<bool> update_transcription_fields(const std::string& id,
                                               const TranscriptionUpdate& update);
    DbResult<std::int32_t> count_transcriptions();
    DbResult<TranscriptionStats> transcription_stats();
    DbResult<TranscriptionPage> list_transcriptions(const ListQuery& query);
    DbResult<std::vector<TranscriptionExportRow>> export_rows();

    // Runs `body(sqlite3*)` under the lock, for an operation that may write: the
    // poisoned-lock text or "Database not initialized" without running it; an exception
    // escaping `body` poisons the lock for good and goes on unwinding. A write first looks
    // whether the data folder is still the one at its path (one stat).
    template <class F> auto with_connection(F&& body) -> decltype(body((sqlite3*)nullptr)) {
        return locked(true, std::forward<F>(body));
    }

    // As with_connection, for an operation that only reads. A write that failed part-way
    // (the file turned read-only or immutable while open, a full disk) can leave a hot
    // journal beside the file that SQLite must roll back before any read, and cannot while
    // the file stays unwritable: every read would then fail although the rows are all
    // there. Such a read runs again on a private copy of the file and its journal, on which
    // SQLite does roll back, so it answers the history as it was before the failed write.
    template <class F> auto with_reader(F&& body) -> decltype(body((sqlite3*)nullptr)) {
        return locked(false, [&](sqlite3* db) -> decltype(body((sqlite3*)nullptr)) {
            auto answer = body(db);
            if (answer) {
                drop_snapshot();
                return answer;
            }
            if (sqlite3* copy = snapshot_for(db))
                return body(copy);
            return answer;
        });
    }

    static std::string poisoned_text();

private:
    template <class F> auto locked(bool writes, F&& body) -> decltype(body((sqlite3*)nullptr)) {
        std::lock_guard lock(mutex_);
        if (poisoned_)
            return std::unexpected(poisoned_text());
        if (!db_)
            return std::unexpected(std::string("Database not initialized"));
        try {
            keep_up_with_folder(writes);
            return body(db_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // Where the data folder is another one now (looked at first when `writes`), the
    // history opened there takes the place of the one open; the lock is held.
    void keep_up_with_folder(bool writes);

    // The rolled-back copy after `db`'s read failed on a journal it cannot roll back, or
    // null when that is not why it failed; made once and kept while the file stays stuck.
    sqlite3* snapshot_for(sqlite3* db);
    void drop_snapshot();

    std::mutex mutex_;
    bool poisoned_ = false;
    sqlite3* db_ = nullptr;
    std::shared_ptr<core::DataFolder> folder_;
    std::uint64_t generation_ = 0; // the folder's generation the connection was opened in
    core::Fd dir_;                 // the folder the connection's file is in
    std::filesystem::path file_;   // "/proc/self/fd/{dir_}/quilm.db"
    sqlite3* snapshot_ = nullptr;
};

// The process-wide history, never closed.
HistoryDb& history_db();

// Opens the process-wide history in the data folder; called once by the set-up hook.
DbResult<void> init_database(std::shared_ptr<core::DataFolder> folder);
DbResult<void> init_database(const std::filesystem::path& dir);

} // namespace quilm::database
