// The CSV export of the whole history: the user picks a file in the shell's save dialog
// and the rows, most recent first, are written there in one go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.hpp"
#include "database/history_db.hpp"

namespace quilm::database {

inline constexpr std::string_view kCsvHeader =
    "ID,Text,Date Created,Duration (seconds),Model,Source,Language,Confidence,Favorite\n";

struct ExportResult {
    bool success = false;
    std::optional<std::int32_t> count;
    std::optional<bool> cancelled;
    std::optional<std::string> error;
    // Where the rows went, for the page to say so; only for a written file.
    std::optional<std::string> path;
};

core::OrderedJson export_result_to_json(const ExportResult& result);

// Quotes a field holding a comma, a double quote, a line feed or a carriage return,
// doubling its quotes.
std::string csv_escape(std::string_view field);

// Milliseconds since the epoch as "%Y-%m-%d %H:%M:%S" in UTC, the milliseconds dropped
// (rounded toward the past).
std::string format_timestamp(std::int64_t created_at_ms);

// Fixed-point with two decimals, as "%.2f".
std::string format_fixed2(double value);

// The whole file: the header line, then one line per row, each ended by a line feed.
std::string build_csv(const std::vector<TranscriptionExportRow>& rows);

// "quilm-transcriptions-YYYY-MM-DD.csv" with today's local date.
std::string default_export_file_name();

// Reads every row, asks `context` for a file (none for an empty history) and writes it
// through a temporary file in the same folder, renamed into place.
// The error text rejects the command.
DbResult<ExportResult> export_transcriptions_csv(core::CommandContext& context, HistoryDb& db);

} // namespace quilm::database
