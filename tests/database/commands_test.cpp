/*
 * Drives the history commands the way a caller does: each test opens a fresh history database in
 * its own temporary folder, registers the commands into a table, then calls them by name through
 * run_command with a responder that captures the result. The call helper flattens every answer to
 * compact JSON, or to "error: " and the rejection text, so the tests can compare whole strings.
 * They pin the registered names, the exact JSON shapes, the list's default paging and filters, the
 * argument-error texts, debug logging on insert, and CSV export through the fake context's save
 * dialog.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fake_context.hpp"
#include "core/log.hpp"
#include "database/commands.hpp"
#include "tests/support/temp_dir.hpp"

using quilm::test::TempDir;
using namespace quilm;
using core::Json;

namespace {

// The commands use the process-wide history, opened afresh in each test's folder.
class HistoryCommands : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a history that never opened.
    void SetUp() override {
        ASSERT_TRUE(database::init_database(dir.path));
        database::register_commands(table);
    }

    // The answer's compact JSON, or "error: " and the rejection text.
    std::string call(const std::string& name, Json args = Json::object()) {
        // Starts as an error, so a command that never calls the responder shows up as "error: no
        // answer".
        core::CommandResult out = std::unexpected(std::string("no answer"));
        // The responder writes into out by reference, and out is read right after run_command
        // returns, so only an answer given before then is seen.
        core::CommandCall c{name, std::move(args),
                            core::Responder([&](core::CommandResult r) { out = std::move(r); }),
                            &app};
        const core::CommandBody* body = table.find(name);
        // Kept apart from both JSON answers and "error: " texts, so a missing registration cannot
        // pass for either.
        if (!body)
            return "no such command";
        core::run_command(*body, c);
        return out ? out->dump() : "error: " + out.error();
    }
    // Answers with the id as a JSON string on success; the text "text <id>" is two words, which is
    // where total_words 2 in the stats comes from.
    std::string add(const std::string& id, std::int64_t created_at, bool favorite = false) {
        return call("add_transcription", {{"transcription",
                                           {{"id", id},
                                            {"text", "text " + id},
                                            {"created_at", created_at},
                                            {"is_favorite", favorite},
                                            {"model", "whisper-tiny-en"},
                                            {"audio_duration", 2}}}});
    }

    // Members are built in declaration order and app's initializer reads dir.path, so dir must
    // stay declared before app.
    TempDir dir;
    core::CommandTable table;
    core::FakeContext app{core::app_paths_under(dir.path, dir.path)};
};

} // namespace

// The expected list is in alphabetical order, not in registration order.
TEST_F(HistoryCommands, RegistersTheEight) {
    EXPECT_EQ(table.names(),
              (std::vector<std::string>{"add_transcription", "delete_transcription",
                                        "export_transcriptions_csv", "get_transcription",
                                        "get_transcription_count", "get_transcription_stats",
                                        "get_transcriptions", "update_transcription"}));
}

// Unset optional fields come back as null and audio_duration as 2.0; a second delete of the same
// id answers false because the row is already gone.
TEST_F(HistoryCommands, AnswersInTheirJsonForms) {
    EXPECT_EQ(add("a", 5), R"("a")");
    EXPECT_EQ(call("get_transcription_count"), "1");
    EXPECT_EQ(
        call("get_transcription", {{"id", "a"}}),
        R"({"id":"a","text":"text a","created_at":5,"audio_file_path":null,)"
        R"("audio_duration":2.0,"audio_file_size":null,"audio_sample_rate":null,)"
        R"("audio_channels":null,"model":"whisper-tiny-en","source":null,"language":null,)"
        R"("confidence":null,"tags":null,"is_favorite":false,"transcription_duration":null})");
    EXPECT_EQ(call("get_transcription", {{"id", "none"}}), "null");
    EXPECT_EQ(call("get_transcription_stats"),
              R"({"total_words":2,"total_duration":2.0,"total_count":1})");
    // An update whose text is null answers false, while a real change such as is_favorite answers
    // true.
    EXPECT_EQ(call("update_transcription", {{"id", "a"}, {"updates", {{"text", nullptr}}}}),
              "false");
    EXPECT_EQ(call("update_transcription", {{"id", "a"}, {"updates", {{"is_favorite", true}}}}),
              "true");
    EXPECT_EQ(call("delete_transcription", {{"id", "a"}}), "true");
    EXPECT_EQ(call("delete_transcription", {{"id", "a"}}), "false");
    EXPECT_EQ(call("get_transcriptions"), R"({"total":0,"transcriptions":[]})");
}

// Row i has created_at i, and rows 0 to 2 are favourites; the newest hundred run from r104 down to
// r5, since 104 - 99 = 5.
TEST_F(HistoryCommands, ListDefaultsToTheNewestHundred) {
    for (int i = 0; i < 105; ++i)
        ASSERT_EQ(add("r" + std::to_string(i), i, i < 3), "\"r" + std::to_string(i) + "\"");
    auto page = Json::parse(call("get_transcriptions"));
    EXPECT_EQ(page["total"], 105);
    ASSERT_EQ(page["transcriptions"].size(), 100u);
    EXPECT_EQ(page["transcriptions"][0]["id"], "r104");
    EXPECT_EQ(page["transcriptions"][99]["id"], "r5");
    // A favorite of false, or null for favorite and limit, lists the same as leaving the keys out.
    EXPECT_EQ(call("get_transcriptions", {{"favorite", false}}), call("get_transcriptions"));
    EXPECT_EQ(call("get_transcriptions", {{"favorite", nullptr}, {"limit", nullptr}}),
              call("get_transcriptions"));
    auto favs = Json::parse(
        call("get_transcriptions", {{"favorite", true}, {"sortOrder", "asc"}, {"limit", 2}}));
    // total counts all three favourites even though limit cuts the page to two.
    EXPECT_EQ(favs["total"], 3);
    EXPECT_EQ(favs["transcriptions"][0]["id"], "r0");
    EXPECT_EQ(favs["transcriptions"].size(), 2u);
    auto search = Json::parse(call("get_transcriptions", {{"query", "r10"}, {"sortBy", "text"}}));
    // total counts every match regardless of the default limit.
    EXPECT_EQ(search["total"], 6); // r10, r100 ... r104
}

// Each message names the argument and the command, then the reason; 2147483648 is one above the
// largest i32.
TEST_F(HistoryCommands, ArgumentErrors) {
    struct Case {
        const char* name;
        Json args;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {"get_transcriptions",
              {{"limit", 10.5}},
              "invalid args `limit` for command `get_transcriptions`: invalid type: floating "
              "point `10.5`, expected i32"},
             {"get_transcriptions",
              {{"limit", "10"}},
              "invalid args `limit` for command `get_transcriptions`: invalid type: string "
              "\"10\", expected i32"},
             {"get_transcriptions",
              {{"offset", 2147483648LL}},
              "invalid args `offset` for command `get_transcriptions`: invalid value: integer "
              "`2147483648`, expected i32"},
             {"get_transcriptions",
              {{"favorite", 1}},
              "invalid args `favorite` for command `get_transcriptions`: invalid type: integer "
              "`1`, expected a boolean"},
             {"get_transcription", Json::object(),
              "invalid args `id` for command `get_transcription`: command get_transcription "
              "missing required key id"},
             {"update_transcription",
              {{"id", "a"}},
              "invalid args `updates` for command `update_transcription`: command "
              "update_transcription missing required key updates"},
             {"add_transcription",
              {{"transcription", nullptr}},
              "invalid args `transcription` for command `add_transcription`: invalid type: "
              "null, expected struct TranscriptionRecord"},
             {"add_transcription", Json::object(),
              "invalid args `transcription` for command `add_transcription`: command "
              "add_transcription missing required key transcription"},
             {"add_transcription",
              {{"transcription", {{"id", "x"}, {"text", "t"}, {"created_at", 1}}}},
              "invalid args `transcription` for command `add_transcription`: missing field "
              "`is_favorite`"},
         })
        EXPECT_EQ(call(c.name, c.args), std::string("error: ") + c.error) << c.args.dump();
    // None of the rejected calls inserted a row.
    EXPECT_EQ(call("get_transcription_count"), "0");
}

// Debug logging is switched on and an observer collects the database's debug lines; both adds are
// logged even though the second fails on the duplicate id, which shows the log line is written
// before the insert.
TEST_F(HistoryCommands, AddLogsBeforeTheInsert) {
    core::LogConfig debug;
    debug.level = core::Level::Debug;
    debug.to_stdout = false;
    core::configure_logging(debug);
    std::vector<std::string> logged;
    core::set_log_observer([&](core::Level level, std::string_view target, std::string_view msg) {
        if (level == core::Level::Debug && target == "quilm_desktop_lib::database")
            logged.emplace_back(msg);
    });
    EXPECT_EQ(add("dup", 1), R"("dup")");
    EXPECT_EQ(add("dup", 2), "error: UNIQUE constraint failed: transcriptions.id");
    // The observer is cleared and the level set back to Info, so later tests are not affected.
    core::set_log_observer(nullptr);
    debug.level = core::Level::Info;
    core::configure_logging(debug);
    EXPECT_EQ(logged, (std::vector<std::string>{"[database] add_transcription: dup",
                                                "[database] add_transcription: dup"}));
}

// With an empty history the export fails before any dialog; once a row exists, save_answer stands
// in for the path picked in the save dialog.
TEST_F(HistoryCommands, ExportThroughTheShell) {
    EXPECT_EQ(
        call("export_transcriptions_csv"),
        R"({"success":false,"count":null,"cancelled":null,"error":"No transcriptions to export"})");
    add("a", 1);
    app.save_answer = dir.path / "h.csv";
    EXPECT_EQ(call("export_transcriptions_csv"),
              fmt::format(R"({{"success":true,"count":1,"cancelled":null,"error":null,)"
                          R"("path":"{}"}})",
                          (dir.path / "h.csv").string()));
    EXPECT_EQ(app.dialogs.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "h.csv"));
}
