#include "database/csv_export.hpp"

#include <ctime>
#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace quilm::database {

namespace {

constexpr const char* kLogTarget = "quilm_desktop_lib::database";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm); exact
// for every day count that a 64-bit millisecond value can reach.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

// A bare carriage return is quoted too: spreadsheets and csv readers end a row there.
void append_escaped(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value)
        append_escaped(out, *value);
}

void append_number(std::string& out, const std::optional<double>& value) {
    if (value)
        fmt::format_to(std::back_inserter(out), "{:.2f}", *value);
}

} // namespace

core::OrderedJson export_result_to_json(const ExportResult& r) {
    core::OrderedJson j = core::OrderedJson::object();
    j["success"] = r.success;
    j["count"] = r.count ? core::OrderedJson(*r.count) : core::OrderedJson(nullptr);
    j["cancelled"] = r.cancelled ? core::OrderedJson(*r.cancelled) : core::OrderedJson(nullptr);
    j["error"] = r.error ? core::OrderedJson(*r.error) : core::OrderedJson(nullptr);
    if (r.path)
        j["path"] = *r.path;
    return j;
}

std::string csv_escape(std::string_view field) {
    std::string out;
    append_escaped(out, field);
    return out;
}

std::string format_timestamp(std::int64_t created_at_ms) {
    const std::int64_t seconds = floor_div(created_at_ms, 1000);
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    const std::string year =
        date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, date.month, date.day,
                       in_day / 3600, in_day / 60 % 60, in_day % 60);
}

std::string format_fixed2(double value) {
    return fmt::format("{:.2f}", value);
}

std::string build_csv(const std::vector<TranscriptionExportRow>& rows) {
    std::size_t size = kCsvHeader.size();
    for (const auto& row : rows)
        size += row.id.size() + row.text.size() + 96;
    std::string out;
    out.reserve(size);
    out += kCsvHeader;
    for (const auto& row : rows) {
        append_escaped(out, row.id);
        out += ',';
        append_escaped(out, row.text);
        out += ',';
        // A date never holds a comma, a quote or a line feed.
        out += format_timestamp(row.created_at);
        out += ',';
        append_number(out, row.audio_duration);
        out += ',';
        append_optional(out, row.model);
        out += ',';
        append_optional(out, row.source);
        out += ',';
        append_optional(out, row.language);
        out += ',';
        append_number(out, row.confidence);
        out += row.is_favorite == 1 ? ",Yes\n" : ",No\n";
    }
    return out;
}

std::string default_export_file_name() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return fmt::format("quilm-transcriptions-{}.csv", date);
}

DbResult<ExportResult> export_transcriptions_csv(core::CommandContext& context, HistoryDb& db) {
    auto rows = db.export_rows();
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    if (rows->empty())
        return ExportResult{false, std::nullopt, std::nullopt, "No transcriptions to export",
                            std::nullopt};

    core::SaveDialogOptions options{
        .title = "Export Transcription History",
        .default_file_name = default_export_file_name(),
        .filters = {{"CSV Files", {"csv"}}, {"All Files", {"*"}}},
    };
    // The worker waits here while the dialog runs on the main loop; the lock of the
    // history is not held.
    auto path = context.ask_save_path(options);
    if (!path)
        return ExportResult{false, std::nullopt, true, std::nullopt, std::nullopt};

    std::string text = build_csv(*rows);
    // The shell answers an empty path for a location that is no local file.
    if (path->empty())
        return std::unexpected(std::string("Invalid file path selected"));
    // Through a temporary file renamed into place: a failed write leaves no half-written
    // file, and a link planted at the chosen name is replaced rather than written through.
    if (auto written = core::write_file_atomic(*path, text); !written)
        return std::unexpected(fmt::format("Failed to write CSV: {}", written.error()));

    auto count = static_cast<std::int32_t>(rows->size());
    core::log_info(kLogTarget, "[database] Exported {} transcriptions to CSV", count);
    return ExportResult{true, count, std::nullopt, std::nullopt, core::path_text_lossy(*path)};
}

} // namespace quilm::database
