// Dictation-like history rows for the benchmarks: kRows rows of one to four sentences
// drawn from a word list, one a minute, the marker word in every 100th row (a search that
// matches 1 %), every 20th a favourite.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <iterator>
#include <random>
#include <sqlite3.h>
#include <string>

namespace quilm::bench {

// Number of rows insert_rows writes. Row i carries the marker when i % 100 == 0, so 1,000 of the
// 100,000 rows match a search for it (rows 0, 100, …, 99,900). Row i is a favourite when i % 20 ==
// 0, which gives 5,000 favourites.
inline constexpr int kRows = 100'000;
// The word list in sentence_text does not contain this word, so a text search for it finds only
// the rows that had it appended.
inline constexpr const char* kMarker = "xylophone";

// The order here is the parameter order of insert_sql (?1 to ?15) and bind_row. A column moved
// here must be moved in bind_row too.
inline constexpr const char* kColumns =
    "id, text, created_at, audio_file_path, audio_duration, audio_file_size, "
    "audio_sample_rate, audio_channels, model, source, language, confidence, tags, "
    "is_favorite, transcription_duration";

// Builds 1 to 4 sentences of 6 to 18 words each. The words are joined by single spaces and each
// sentence ends in a period. All draws come from the caller's rng, so one seed gives the same rows
// on every run.
inline std::string sentence_text(std::mt19937& rng, int row) {
    // "the" is listed twice, so it is drawn twice as often as any other word.
    static const char* const words[] = {
        "the",     "meeting",     "is",       "moved",      "to",      "Thursday", "please",
        "send",    "me",          "notes",    "from",       "call",    "with",     "client",
        "about",   "new",         "budget",   "and",        "we",      "should",   "review",
        "design",  "before",      "release",  "I",          "think",   "that",     "our",
        "team",    "can",         "finish",   "by",         "Friday",  "remind",   "buy",
        "milk",    "eggs",        "bread",    "on",         "way",     "home",     "write",
        "an",      "email",       "Sarah",    "project",    "update",  "a",        "quick",
        "summary", "of",          "today's",  "progress",   "next",    "steps",    "are",
        "testing", "the",         "database", "export",     "feature", "it",       "works",
        "fine",    "but",         "search",   "feels",      "slow",    "when",     "history",
        "grows",   "large",       "let's",    "schedule",   "another", "session",  "for",
        "Monday",  "morning",     "at",       "nine",       "o'clock", "don't",    "forget",
        "dentist", "appointment", "also",     "pick",       "up",      "kids",     "school",
        "three",   "thirty",      "thanks",   "everyone",   "great",   "work",     "this",
        "week",    "has",         "been",     "productive", "really",  "good"};
    std::uniform_int_distribution<int> sentences(1, 4), length(6, 18);
    // uniform_int_distribution bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    std::string out;
    int n = sentences(rng);
    for (int s = 0; s < n; ++s) {
        int w = length(rng);
        for (int i = 0; i < w; ++i) {
            // Only the very first word has no space before it, so the text reads "word word. word
            // word.".
            if (!out.empty())
                out += ' ';
            out += words[pick(rng)];
        }
        out += '.';
    }
    // Row 0 is marked as well.
    if (row % 100 == 0)
        out += fmt::format(" The {} part.", kMarker);
    return out;
}

// The INSERT of every column, its parameters in column order.
inline std::string insert_sql() {
    // Fifteen numbered placeholders, one per column of kColumns, in the same order.
    return fmt::format("INSERT INTO transcriptions ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                       "?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                       kColumns);
}

// Binds one dictation row to insert_sql(): no audio file, the tiny English model, the
// microphone.
inline void bind_row(sqlite3_stmt* st, const std::string& id, const std::string& text,
                     std::int64_t created_at, double audio_duration, bool favourite,
                     double transcription_duration) {
    // SQLITE_TRANSIENT makes SQLite copy the strings, so the binding does not depend on the
    // caller's strings outliving the call.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, created_at);
    // Columns 4 and 6 to 8 (the audio file path, size, sample rate and channels) are bound NULL,
    // and so are 12 and 13 (confidence and tags).
    sqlite3_bind_null(st, 4);
    sqlite3_bind_double(st, 5, audio_duration);
    sqlite3_bind_null(st, 6);
    sqlite3_bind_null(st, 7);
    sqlite3_bind_null(st, 8);
    // SQLITE_STATIC is fine for string literals, which live for the whole program.
    sqlite3_bind_text(st, 9, "whisper-tiny-en", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 10, "microphone", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 11, "en", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 12);
    sqlite3_bind_null(st, 13);
    sqlite3_bind_int(st, 14, favourite ? 1 : 0);
    sqlite3_bind_double(st, 15, transcription_duration);
}

// Inserts the rows into the history table of `db` in one transaction; false on a failure,
// with SQLite's message on standard error.
inline bool insert_rows(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = insert_sql();
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "insert_rows: %s\n", sqlite3_errmsg(db));
        return false;
    }
    // The fixed seed gives identical ids, texts and durations on every run.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> seconds(1.0, 60.0);
    const std::int64_t start = 1'700'000'000'000;
    bool ok = true;
    for (int i = 0; i < kRows && ok; ++i) {
        // A random 32-bit value and the row index, both in hex. Row 255 ends in "0000000000ff".
        // The index part keeps every id distinct.
        std::string id = fmt::format("{:08x}-4b1c-4a7e-9f00-{:012x}", rng(), i);
        std::string text = sentence_text(rng, i);
        // audio_duration falls between 1 and 60 s. The transcription duration is a second draw
        // divided by 10, so it falls between 0.1 and 6 s.
        double audio = seconds(rng);
        bind_row(st, id, text, start + std::int64_t{i} * 60'000, audio, i % 20 == 0,
                 seconds(rng) / 10);
        // The loop stops at the first failed step. The reset is needed before the statement can be
        // bound and stepped again.
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // COMMIT is attempted only when every row's step succeeded.
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "insert_rows: %s\n", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

} // namespace quilm::bench
