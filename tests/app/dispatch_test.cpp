/*
 * Drives app::invoke_dispatch through a small command table and checks how it answers. The Harness
 * registers four commands and sends each call with a responder that records every answer, then
 * waits for the first one. When the name is not in the table, invoke_dispatch returns false and
 * the harness reports nullopt without waiting. Argument errors, a body that throws and random
 * input must each get exactly one answer. The last test checks that the real table holds exactly
 * the front end's command names.
 */
#include <future>
#include <gtest/gtest.h>
#include <random>

#include "app/dispatch.hpp"

using namespace quilm;
using core::CommandCall;
using core::CommandResult;
using core::Json;

namespace {

struct Harness {
    core::CommandTable table;
    core::Runtime runtime;

    // The bodies read a required string "id", or optional "limit" and "query" through typed
    // readers. get_transcriptions echoes what it received, with null for anything not given.
    Harness() {
        table.add("discard_recording", [](const core::Invocation& call) -> CommandResult {
            return call.string_arg("id");
        });
        table.add("get_transcriptions", [](const core::Invocation& call) -> CommandResult {
            auto limit = call.opt_arg("limit", core::read_i32);
            auto query = call.opt_arg("query", core::read_string);
            core::OrderedJson out;
            out["limit"] = limit ? core::OrderedJson(*limit) : nullptr;
            out["query"] = query ? core::OrderedJson(*query) : nullptr;
            return out;
        });
        table.add("cancel_recording",
                  [](const core::Invocation&) -> CommandResult { return nullptr; });
        // Shows that an exception thrown in a body becomes one error answer.
        table.add("throws_inside", [](const core::Invocation&) -> CommandResult {
            throw std::runtime_error("broken");
        });
    }

    // Dispatches and waits for the answer; nullopt when the name was not found.
    std::optional<CommandResult> call(const std::string& name,
                                      std::variant<Json, core::Bytes> body) {
        // The state shared with the responder sits behind shared pointers, which the responder's
        // copies keep alive for as long as it exists.
        auto answers = std::make_shared<std::vector<CommandResult>>();
        auto done = std::make_shared<std::promise<void>>();
        auto mutex = std::make_shared<std::mutex>();
        CommandCall c{name, std::move(body), core::Responder([=](CommandResult r) {
                          std::lock_guard lock(*mutex);
                          answers->push_back(std::move(r));
                          // Only the first answer sets the promise, because setting it twice would
                          // throw; an extra answer is still counted for the check below.
                          if (answers->size() == 1)
                              done->set_value();
                      })};
        // False means the name was not found, so the harness returns without waiting for an
        // answer.
        if (!app::invoke_dispatch(table, runtime, std::move(c)))
            return std::nullopt;
        done->get_future().wait();
        // A short pause gives a second answer time to arrive, so a doubled reply shows up in the
        // count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(*mutex);
        EXPECT_EQ(answers->size(), 1u);
        return answers->front();
    }
};

// Folds a result into one string: not found, success, or the error text.
std::string error_of(const std::optional<CommandResult>& r) {
    if (!r)
        return "<not found>";
    return *r ? std::string("<ok>") : r->error();
}

} // namespace

// Names are compared exactly, so a capital letter, a trailing blank and the empty name all miss,
// while unknown keys in the arguments are ignored.
TEST(Dispatch, MatchesNamesByteForByte) {
    Harness h;
    EXPECT_FALSE(h.call("Cancel_recording", Json::object()));
    EXPECT_FALSE(h.call("cancel_recording ", Json::object()));
    EXPECT_FALSE(h.call("", Json::object()));
    EXPECT_TRUE(h.call("cancel_recording", Json{{"extra", 1}, {"more", {1, 2}}})->has_value());
}

// Every error reads "invalid args `key` for command `name`: " followed by the cause. An array body
// is treated like an object without the key. 2147483648 is 2^31, one above the largest i32, so it
// is refused as a value, not as a type.
TEST(Dispatch, ArgumentErrorsCarryKeyCommandAndCause) {
    Harness h;
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    std::vector<Case> cases = {
        {"discard_recording", Json::object(),
         "invalid args `id` for command `discard_recording`: command discard_recording missing "
         "required key id"},
        {"discard_recording", Json{{"id", nullptr}},
         "invalid args `id` for command `discard_recording`: invalid type: null, expected a "
         "string"},
        {"discard_recording", Json{{"id", 5}},
         "invalid args `id` for command `discard_recording`: invalid type: integer `5`, "
         "expected a string"},
        {"get_transcriptions", Json{{"limit", 2147483648LL}},
         "invalid args `limit` for command `get_transcriptions`: invalid value: integer "
         "`2147483648`, expected i32"},
        {"get_transcriptions", Json{{"query", true}},
         "invalid args `query` for command `get_transcriptions`: invalid type: boolean `true`, "
         "expected a string"},
        {"discard_recording", Json::array(),
         "invalid args `id` for command `discard_recording`: command discard_recording missing "
         "required key id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(h.call(c.command, c.args)), c.error) << c.args.dump();

    // A bytes body cannot supply named keys, and that gets its own cause.
    EXPECT_EQ(error_of(h.call("discard_recording", core::Bytes{1, 2})),
              "invalid args `id` for command `discard_recording`: command discard_recording "
              "expected a value for key id but the IPC call used a bytes payload");
}

// A missing optional key and an explicit null both reach the body as not given; -1 fits an i32 and
// passes through.
TEST(Dispatch, OptionalArgumentsMissingOrNullAreNotGiven) {
    Harness h;
    for (const auto& args : {Json::object(), Json{{"limit", nullptr}, {"query", nullptr}}}) {
        auto r = h.call("get_transcriptions", args);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->dump(), R"({"limit":null,"query":null})");
    }
    EXPECT_EQ((*h.call("get_transcriptions", Json{{"limit", -1}}))->dump(),
              R"({"limit":-1,"query":null})");
}

// The exception's message follows the "panicked:" prefix, and the harness's count shows that only
// one answer was sent.
TEST(Dispatch, ABodyThatThrowsIsAnsweredOnce) {
    Harness h;
    EXPECT_EQ(error_of(h.call("throws_inside", Json::object())),
              "command throws_inside panicked: broken");
}

TEST(Dispatch, RandomNamesAndValuesNeverCrashAndAlwaysAnswer) {
    Harness h;
    // A fixed seed makes every run send the same 2000 calls.
    std::mt19937 rng(1234);
    std::vector<std::string> names = {"discard_recording",
                                      "get_transcriptions",
                                      "cancel_recording",
                                      "throws_inside",
                                      "nope",
                                      "get_"};
    // The lambda gets itself as self so it can recurse. Up to depth 2 all eight cases can occur;
    // from depth 3 on only the six scalar cases can, which bounds the nesting.
    auto random_value = [&](auto&& self, int depth) -> Json {
        switch (rng() % (depth > 2 ? 6 : 8)) {
        case 0:
            return nullptr;
        case 1:
            return rng() % 2 == 0;
        case 2:
            // Signed values scaled by 1000003 reach far outside the i32 range.
            return static_cast<std::int64_t>(rng()) * (rng() % 2 ? 1 : -1) * 1000003LL;
        case 3:
            // Doubles from tiny to large, because ldexp scales by 2 to a power from -40 to 39.
            return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
        case 4:
            return std::string(rng() % 5, static_cast<char>('a' + rng() % 26));
        case 5:
            // Values near the largest unsigned 64-bit integer, above any signed one.
            return std::numeric_limits<std::uint64_t>::max() - rng() % 10;
        case 6: {
            Json a = Json::array();
            for (unsigned i = 0; i < rng() % 4; ++i)
                a.push_back(self(self, depth + 1));
            return a;
        }
        default: {
            Json o = Json::object();
            // Keys the commands read, plus "x", which none of them reads.
            const char* keys[] = {"id", "limit", "query", "x"};
            for (unsigned i = 0; i < rng() % 4; ++i)
                o[keys[rng() % 4]] = self(self, depth + 1);
            return o;
        }
        }
    };
    for (int i = 0; i < 2000; ++i) {
        auto name = names[rng() % names.size()];
        auto r = h.call(name, random_value(random_value, 0));
        // Not found must happen exactly for the names missing from the table: "nope" and the bare
        // prefix "get_".
        EXPECT_EQ(r.has_value(), h.table.find(name) != nullptr);
    }
}

// The real table is compared with the list both ways: the loop names each unexpected command, and
// the set comparison also catches missing ones.
TEST(CommandTable, HoldsOnlyTheFrontEndsCommandNames) {
    // The 44 commands the front end may call.
    const std::set<std::string> all = {"start_recording",
                                       "stop_recording",
                                       "cancel_recording",
                                       "discard_recording",
                                       "transcribe_recording",
                                       "check_microphone_input",
                                       "check_whisper_available",
                                       "get_model_info",
                                       "check_stream_available",
                                       "start_live_stream",
                                       "stop_live_stream",
                                       "simulate_paste",
                                       "get_transcriptions",
                                       "get_transcription",
                                       "add_transcription",
                                       "update_transcription",
                                       "delete_transcription",
                                       "get_transcription_count",
                                       "get_transcription_stats",
                                       "export_transcriptions_csv",
                                       "get_settings",
                                       "set_settings",
                                       "get_keybinds",
                                       "set_keybind",
                                       "show_record_button_window",
                                       "create_record_button_window",
                                       "hide_record_button_window",
                                       "focus_main_window",
                                       "grab_keyboard",
                                       "release_keyboard",
                                       "update_tray_icon",
                                       "check_microphone_permission",
                                       "request_microphone_permission",
                                       "open_microphone_settings",
                                       "check_accessibility_permission",
                                       "request_accessibility_permission",
                                       "open_accessibility_settings",
                                       "probe_fn_watcher_permission",
                                       "get_fn_watcher_status",
                                       "start_fn_watcher",
                                       "stop_fn_watcher",
                                       "open_keyboard_settings",
                                       "get_fn_key_usage",
                                       "install_id"};
    ASSERT_EQ(all.size(), 44u);
    auto names = app::command_table().names();
    for (const auto& n : names)
        EXPECT_TRUE(all.contains(n)) << n;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), all);
}
