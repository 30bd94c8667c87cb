/*
 * Each command reads its named arguments from the invocation, calls one operation on the
 * process-wide history from history_db(), and passes the result to command_answer. A converter to
 * JSON is added where the result is not a plain value. stats_to_json and page_to_json fix the keys
 * and their order in the answer. register_commands binds each handler to the name the front end
 * calls.
 */
#include "database/commands.hpp"

#include "core/command_answer.hpp"
#include "core/log.hpp"
#include "database/csv_export.hpp"

namespace quilm::database {

namespace {

using core::CommandResult;
using core::Invocation;
using core::OrderedJson;

constexpr const char* kLogTarget = "quilm_desktop_lib::database";

using core::command_answer;

CommandResult get_transcription_count(const Invocation&) {
    return command_answer(history_db().count_transcriptions());
}

CommandResult get_transcription_stats(const Invocation&) {
    return command_answer(history_db().transcription_stats(), stats_to_json);
}

CommandResult delete_transcription(const Invocation& call) {
    auto id = call.string_arg("id");
    return command_answer(history_db().delete_transcription_by_id(id));
}

CommandResult update_transcription(const Invocation& call) {
    auto id = call.string_arg("id");
    // The updates argument is decoded by read_transcription_update before the database is called.
    auto updates = call.arg("updates", read_transcription_update);
    return command_answer(history_db().update_transcription_fields(id, updates));
}

CommandResult get_transcription(const Invocation& call) {
    auto id = call.string_arg("id");
    return command_answer(
        history_db().get_transcription_by_id(id), [](std::optional<TranscriptionRecord> record) {
            // A missing record is answered with JSON null rather than an error.
            return record ? record_to_json(std::move(*record)) : OrderedJson(nullptr);
        });
}

CommandResult get_transcriptions(const Invocation& call) {
    // Every field is optional; an absent argument leaves it unset.
    ListQuery query;
    query.limit = call.opt_arg("limit", core::read_i32);
    query.offset = call.opt_arg("offset", core::read_i32);
    // The front end's key "query" fills the search field, and "favorite" fills favorites_only.
    query.search = call.opt_arg("query", core::read_string);
    query.sort_by = call.opt_arg("sortBy", core::read_string);
    query.sort_order = call.opt_arg("sortOrder", core::read_string);
    query.favorites_only = call.opt_arg("favorite", core::read_bool);
    return command_answer(history_db().list_transcriptions(query), page_to_json);
}

CommandResult add_transcription(const Invocation& call) {
    auto record = call.arg("transcription", read_transcription_record);
    // Logged before the insert, whether or not it then succeeds.
    core::log_debug(kLogTarget, "[database] add_transcription: {}", record.id);
    return command_answer(history_db().insert_transcription(record));
}

CommandResult export_csv(const Invocation& call) {
    // The context is passed so the export can ask the user for a save path.
    return command_answer(export_transcriptions_csv(*call.context(), history_db()),
                          export_result_to_json);
}

} // namespace

OrderedJson stats_to_json(const TranscriptionStats& stats) {
    OrderedJson j = OrderedJson::object();
    j["total_words"] = stats.total_words;
    j["total_duration"] = stats.total_duration;
    j["total_count"] = stats.total_count;
    return j;
}

OrderedJson page_to_json(TranscriptionPage page) {
    OrderedJson records = OrderedJson::array();
    // The underlying array is filled in place after a single reserve, and each record is moved out
    // of the page rather than copied.
    auto& items = records.get_ref<OrderedJson::array_t&>();
    items.reserve(page.transcriptions.size());
    for (auto& record : page.transcriptions)
        items.push_back(record_to_json(std::move(record)));
    OrderedJson j = OrderedJson::object();
    j["total"] = page.total;
    j["transcriptions"] = std::move(records);
    return j;
}

void register_commands(core::CommandTable& table) {
    table.add("get_transcription_count", get_transcription_count);
    table.add("get_transcription_stats", get_transcription_stats);
    table.add("delete_transcription", delete_transcription);
    table.add("update_transcription", update_transcription);
    table.add("get_transcription", get_transcription);
    table.add("get_transcriptions", get_transcriptions);
    table.add("add_transcription", add_transcription);
    // The command is registered as export_transcriptions_csv, although the handler is named
    // export_csv.
    table.add("export_transcriptions_csv", export_csv);
}

} // namespace quilm::database
