// The bridge without a display: calls in, answers and channel messages out through the
// outbox, with the access check, the built-in app and event services and the platform
// services in between.
#include <gtest/gtest.h>
#include <thread>

#include "core/log.hpp"
#include "manifest/access_table.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop_services.hpp"
#include "shell/fake_notifier.hpp"
#include "shell/fake_shell.hpp"
#include "shell/log_service.hpp"
#include "shell/notifications.hpp"
#include "shell/page_scripts.hpp"

using namespace quilm;
using core::Json;
using core::OrderedJson;
using shell::PageRef;

namespace {

// A platform service of the tests under a granted name: "arch" answers its arguments,
// "locale" throws.
class TestService : public shell::PlatformService {
public:
    // Claims the name os, so plugin:os commands that the access table grants reach this service
    // once it is added.
    std::string_view name() const override { return "os"; }
    // locale throws, to show how the bridge turns an exception into an error answer; every other
    // command records the native window label and echoes its args.
    void invoke(shell::ServiceCall& call) override {
        if (call.command == "locale")
            throw std::runtime_error("exploded");
        seen.push_back(call.window_label);
        call.responder.resolve(OrderedJson(call.args));
    }
    std::vector<std::string> seen;
};

// Builds one Bridge around a FakeShell, an Outbox whose wake callback counts wakes, and an
// EventHub that shares that outbox. The handler stands in for the program's commands: hold keeps
// the responder for later, and get_settings answers at once with whether the call's context is the
// FakeShell. Any other name returns false, so the bridge's own handling decides it.
struct Harness {
    Harness() {
        // Created first, because the event hub and the bridge both send through it.
        outbox = std::make_shared<shell::Outbox>([this] { ++wakes; });
        shell::BridgeSetup setup;
        setup.outbox = outbox;
        setup.events = std::make_shared<shell::EventHub>(outbox);
        setup.handler = [this](core::CommandCall&& call) {
            // Answered later, as a command a worker runs.
            if (call.name == "hold") {
                held.push_back(std::move(call.responder));
                return true;
            }
            if (call.name != "get_settings")
                return false;
            handled.push_back(call.name);
            call.responder.resolve(OrderedJson{{"seen", call.context == &app}});
            return true;
        };
        setup.app = &app;
        // The real access table decides which window label may call which plugin command.
        setup.table = &manifest::access_table();
        setup.version = "4.7.67";
        bridge = std::make_unique<shell::Bridge>(std::move(setup));
    }

    // Sends one call from `page` and returns everything the pages were sent since.
    std::vector<shell::Outbox::Item> call(const PageRef& page, std::uint64_t id,
                                          const std::string& cmd, const Json& args) {
        Json message{{"id", id}, {"cmd", cmd}, {"args", args}};
        // take drains the outbox, so each call returns only what its own message produced.
        bridge->receive(page, message.dump());
        return outbox->take();
    }
    // The one answer of a call: ok flag and value.
    std::pair<bool, Json> answer(const PageRef& page, const std::string& cmd,
                                 const Json& args = Json::object()) {
        // Fixed id 7; an answer is the array [0, id, ok, value], where 0 marks an answer and a
        // channel message starts with 1.
        auto items = call(page, 7, cmd, args);
        EXPECT_EQ(items.size(), 1u) << cmd;
        // After the size check has failed, this returns a failed pair instead of indexing an empty
        // vector.
        if (items.empty())
            return {false, nullptr};
        EXPECT_EQ(items[0].page, page);
        Json parsed = Json::parse(items[0].json);
        EXPECT_EQ(parsed[0], 0);
        EXPECT_EQ(parsed[1], 7);
        return {parsed[2].get<bool>(), parsed[3]};
    }

    // Empty paths, because nothing here touches files.
    shell::FakeShell app{core::AppPaths{}};
    std::shared_ptr<shell::Outbox> outbox;
    std::unique_ptr<shell::Bridge> bridge;
    std::vector<std::string> handled;
    // Clearing these responders ends a held call without an answer.
    std::vector<core::Responder> held;
    int wakes = 0;
};

// Native labels with their numbers; plugin commands are granted by label, so a label outside the
// table is refused.
const PageRef kMain{"main", 1};
const PageRef kButton{"record-button", 3};

} // namespace

// Access refusals, unknown names and granted commands that no service carries out each have their
// own exact text, and none of them reaches the program's handler.
TEST(Bridge, RejectsRefusedAndUnknownCommandsWithTheirExactTexts) {
    Harness h;
    struct Case {
        PageRef page;
        const char* cmd;
        const char* text;
    };
    const Case cases[] = {
        {kMain, "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
        {kButton, "plugin:fs|write_file", "Command plugin:fs|write_file not allowed by ACL"},
        {kMain, "plugin:global-shortcut|unregister",
         "Command plugin:global-shortcut|unregister not allowed by ACL"},
        // A granted command from a window that is none of ours.
        {{"settings", 1}, "plugin:app|version", "Command plugin:app|version not allowed by ACL"},
        {kMain, "no_such_command", "Command no_such_command not found"},
        // Granted, but nothing on this platform carries it out.
        {kMain, "plugin:os|arch", "plugin:os|arch is not supported on this platform"},
        {kMain, "plugin:app|name", "plugin:app|name is not supported on this platform"},
        {kButton, "plugin:updater|check", "plugin:updater|check is not supported on this platform"},
        {kMain, "plugin:window|title", "plugin:window|title is not supported on this platform"},
    };
    for (const auto& c : cases) {
        auto [ok, value] = h.answer(c.page, c.cmd);
        EXPECT_FALSE(ok) << c.cmd;
        EXPECT_EQ(value, c.text) << c.cmd;
    }
    EXPECT_TRUE(h.handled.empty());
}

// The program's own commands pass for any label, including one outside the table, and the handler
// sees the application as context.
TEST(Bridge, PassesTheProgramsOwnCommandsFromAnyWindowWithTheApplication) {
    Harness h;
    for (const PageRef& page : {kMain, kButton, PageRef{"elsewhere", 1}}) {
        auto [ok, value] = h.answer(page, "get_settings");
        EXPECT_TRUE(ok);
        EXPECT_EQ(value, (Json{{"seen", true}}));
    }
    EXPECT_EQ(h.handled.size(), 3u);
}

// The shell waits for the commands in flight before it goes (their bodies use it), and takes
// no new one meanwhile.
TEST(Bridge, CountsTheProgramsCommandsUntilAnsweredAndRefusesThemOnceQuitting) {
    Harness h;
    // Two held calls count as in flight until they are answered.
    h.call(kMain, 1, "hold", Json::object());
    h.call(kButton, 2, "hold", Json::object());
    // Answered at once, refused, or a platform call: none of them stays counted.
    h.call(kMain, 3, "get_settings", Json::object());
    h.call(kMain, 4, "no_such_command", Json::object());
    h.call(kMain, 5, "plugin:app|version", Json::object());
    // Only the two held calls count: immediate answers, refusals and platform calls all finish
    // inside receive.
    EXPECT_EQ(h.bridge->commands_in_flight(), 2u);

    // Resolving from another thread still counts the call out and queues its answer.
    std::thread([&] { h.held[0].resolve("done"); }).join();
    EXPECT_EQ(h.bridge->commands_in_flight(), 1u);
    // A body that ends without answering is answered for, and counted out, all the same.
    h.held.clear();
    // Dropping the last responder answers with a fixed error and counts the call out.
    EXPECT_EQ(h.bridge->commands_in_flight(), 0u);
    auto answers = h.outbox->take();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(Json::parse(answers[0].json)[3], "done");
    EXPECT_EQ(Json::parse(answers[1].json)[3], "command ended without an answer");

    // After refuse_commands the program's commands get a quitting error and never reach the
    // handler, while the bridge's own version answer still works.
    h.bridge->refuse_commands();
    auto [ok, value] = h.answer(kMain, "get_settings");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "command get_settings refused: Quilm is quitting");
    EXPECT_EQ(h.bridge->commands_in_flight(), 0u);
    EXPECT_EQ(h.handled.size(), 1u);
    auto [version_ok, version] = h.answer(kMain, "plugin:app|version");
    EXPECT_TRUE(version_ok);
    EXPECT_EQ(version, "4.7.67");
}

// The bridge itself answers the version. Once a service is added, its calls carry the label of the
// sending window, not any label inside the args.
TEST(Bridge, AnswersTheVersionAndRoutesServicesWithTheNativeLabel) {
    Harness h;
    EXPECT_EQ(h.answer(kButton, "plugin:app|version"), (std::pair<bool, Json>{true, "4.7.67"}));

    TestService service;
    // Adding the os service makes plugin:os|arch supported, although it was refused as unsupported
    // in the first test.
    h.bridge->add_service(service);
    // A label inside the arguments is only data; the call's window is the native one.
    Json args{{"level", 3}, {"message", "hi"}, {"label", "main"}};
    auto [ok, value] = h.answer(kButton, "plugin:os|arch", args);
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, args);
    EXPECT_EQ(service.seen, std::vector<std::string>{"record-button"});

    // An exception from a service becomes an error answer with its message and does not leave
    // receive.
    auto [thrown_ok, thrown] = h.answer(kMain, "plugin:os|locale");
    EXPECT_FALSE(thrown_ok);
    EXPECT_EQ(thrown, "command plugin:os|locale panicked: exploded");
}

// A message without a readable non-negative numeric id gets no answer, since there is no id to
// answer to. In the last text the id comes after an invalid escape, so reading stops before
// reaching it. An id whose cmd is not a string gets an error answer.
TEST(Bridge, DropsMessagesThatAreNoCallsAndRejectsACallWithoutAName) {
    Harness h;
    // Calls whose id cannot be read: none at all, or one past where the text stops being
    // JSON.
    const std::string texts[] = {"",
                                 "not json",
                                 "[1,2]",
                                 R"({"cmd":"get_settings"})",
                                 R"({"id":-1,"cmd":"get_settings"})",
                                 R"({"id":"1"})",
                                 R"([{"id":1,"cmd":"get_settings"}])",
                                 R"({"cmd":"\ud800","id":1})"};
    for (const auto& text : texts) {
        h.bridge->receive(kMain, text);
        EXPECT_TRUE(h.outbox->take().empty()) << text;
    }
    h.bridge->receive(kMain, R"({"id":4,"cmd":5})");
    auto items = h.outbox->take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].json, R"([0,4,false,"invalid call: `cmd` is not a command name"])");
    EXPECT_TRUE(h.handled.empty());
}

TEST(Bridge, AnswersEveryCallWithAnIdOnceAlsoWhenItCannotBeRead) {
    // Args hold levels nested arrays under a; with the message object and args the depth is levels
    // + 2, so 62 reaches exactly 64 and 63 goes one over.
    auto nested = [](int levels) {
        return R"({"id":9,"cmd":"get_settings","args":{"a":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}}";
    };
    struct Case {
        std::string text;
        const char* error; // nullptr: the call goes through
    };
    const Case cases[] = {
        // The message object and `args` make two levels of the limit of 64.
        {nested(62), nullptr},
        {nested(63), "invalid call: the message nests deeper than 64 levels"},
        {nested(100000), "invalid call: the message nests deeper than 64 levels"},
        {R"({"args":)" + std::string(70, '[') + std::string(70, ']') +
             R"(,"cmd":"get_settings","id":9})",
         "invalid call: the message nests deeper than 64 levels"},
        // Half of a surrogate pair, as JSON.stringify writes it.
        {R"({"id":9,"cmd":"get_settings","args":{"text":"\ud83d"}})",
         "invalid call: cannot read the message: "},
        {R"({"id":9,"cmd":"get_settings","args":{"text":"\udc00 x"}})",
         "invalid call: cannot read the message: "},
        // Raw bytes that are not UTF-8 (a surrogate encoded on its own, a lone byte).
        {"{\"id\":9,\"cmd\":\"get_settings\",\"args\":{\"text\":\"\xed\xa0\xbd\"}}",
         "invalid call: cannot read the message: "},
        {"{\"id\":9,\"cmd\":\"get_settings\",\"args\":{\"text\":\"\xff\"}}",
         "invalid call: cannot read the message: "},
        {R"({"id":9,"cmd":"get_settings","args":{)", "invalid call: cannot read the message: "},
        // The last id counts, as when the call is read whole.
        {R"({"id":"x","id":9,"cmd":"get_settings","args":[[)", "invalid call: cannot read "},
    };
    // A fresh harness per case, so handled counts only this case's call.
    for (const auto& c : cases) {
        Harness h;
        h.bridge->receive(kMain, c.text);
        auto items = h.outbox->take();
        ASSERT_EQ(items.size(), 1u) << c.text.substr(0, 80);
        Json answer = Json::parse(items[0].json);
        EXPECT_EQ(answer[0], 0);
        EXPECT_EQ(answer[1], 9);
        EXPECT_EQ(answer[2], c.error == nullptr) << answer.dump();
        if (c.error) {
            // Only a prefix is compared, because the reader's own message follows it.
            EXPECT_TRUE(answer[3].get<std::string>().starts_with(c.error)) << answer.dump();
        }
        EXPECT_EQ(h.handled.size(), c.error ? 0u : 1u);
    }
}

// A message may hold at most 20000 values and 4194304 bytes. Length is checked first, so an
// over-long text is refused for its length even when it is not JSON or has too many values. Too
// deep nesting is reported before too many values.
TEST(Bridge, AnswersOrRefusesACallOfAnySize) {
    // {"k0":0,...} with `members` members; `[0,...]` with `elements` elements.
    auto object = [](std::size_t members) {
        std::string text = "{";
        for (std::size_t i = 0; i < members; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return text + "}";
    };
    auto array = [](std::size_t elements) {
        std::string text = "[";
        for (std::size_t i = 0; i < elements; ++i)
            text += i ? ",0" : "0";
        return text + "]";
    };
    auto call = [](const std::string& args) {
        return R"({"id":9,"cmd":"get_settings","args":)" + args + "}";
    };
    // 4194304 bytes, the longest text accepted.
    constexpr std::size_t kBytes = 4 * 1024 * 1024;
    // The text of a call exactly `bytes` long.
    auto long_call = [&](std::size_t bytes) {
        std::string head = call(R"({"text":")");
        head.pop_back(); // the closing brace of the call
        return head + std::string(bytes - head.size() - 3, 'a') + "\"}}";
    };
    // 10000 members plus the message, id, cmd and args make 10004 values, within the limit; 80000
    // members go far over it.
    const char* kValues = "invalid call: the message holds more than 20000 values";
    const char* kLong = "invalid call: the message is longer than 4194304 bytes";
    struct Case {
        const char* name;
        std::string text;
        const char* error; // nullptr: the call goes through
    };
    // The message, id, cmd and args, and the array, are five values of the limit.
    const Case cases[] = {
        {"10,000 members", call(object(10000)), nullptr},
        {"80,000 members", call(object(80000)), kValues},
        {"1,000,000 members", call(object(1000000)), kLong},
        {"20,000 values", call(R"({"a":)" + array(19995) + "}"), nullptr},
        {"20,001 values", call(R"({"a":)" + array(19996) + "}"), kValues},
        {"deep and many values",
         call(R"({"a":)" + std::string(100, '[') + array(30000) + std::string(100, ']') + "}"),
         "invalid call: the message nests deeper than 64 levels"},
        {"the longest text", long_call(kBytes), nullptr},
        {"a byte longer", long_call(kBytes + 1), kLong},
        {"a byte longer, not JSON", long_call(kBytes + 1).substr(0, kBytes + 1), kLong},
    };
    for (const auto& c : cases) {
        Harness h;
        h.bridge->receive(kMain, c.text);
        auto items = h.outbox->take();
        ASSERT_EQ(items.size(), 1u) << c.name;
        Json answer = Json::parse(items[0].json);
        EXPECT_EQ(answer[1], 9) << c.name;
        EXPECT_EQ(answer[2], c.error == nullptr) << c.name << ": " << answer.dump();
        if (c.error) {
            EXPECT_EQ(answer[3], c.error) << c.name;
        }
        EXPECT_EQ(h.handled.size(), c.error ? 0u : 1u) << c.name;
    }
}

// Values reach a service's args and an event's payload as nlohmann parses the same text, key order
// and repeated names included.
TEST(Bridge, ReadsEveryValueAsNlohmannsOwnReaderDoes) {
    // The arguments a service receives and the payload an event carries, key order and
    // names given twice included, against nlohmann's own readers of the same text.
    std::string many = "{";
    // 40 members over 25 names: k0 to k14 appear twice, and k3 a third time in the tail.
    for (int i = 0; i < 40; ++i)
        many += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
    many += R"("k3":{"x":[1,{"y":2,"y":[3]}]},"k30":{"z":1},"k30":[{"z":2}]})";
    const std::string texts[] = {
        R"({"b":1,"a":2,"b":3})",
        R"({"n":null,"t":true,"f":false,"i":-7,"u":18446744073709551615,"d":1.5e-3,"e":[],
            "o":{},"s":"\u00e9\ud83d\ude00\n"})",
        R"({"x":{"b":[1,[2,{"c":3,"a":4}]],"a":{"a":{"a":1}}},"x":{"z":0,"y":{"w":[]}}})",
        R"({"a":[[[[]]],[{}],{"":{"":""}}]})",
        many,
    };
    for (const auto& text : texts) {
        Harness h;
        TestService service;
        h.bridge->add_service(service);
        h.bridge->receive(kMain, R"({"id":1,"cmd":"plugin:os|arch","args":)" + text + "}");
        auto answered = h.outbox->take();
        ASSERT_EQ(answered.size(), 1u) << text;
        // The service echoes its args, so the answer holds them as parsed.
        EXPECT_EQ(Json::parse(answered[0].json), (Json{0, 1, true, Json::parse(text)})) << text;

        // Subscribes channel 5 of this page to event e; the next take drops the listen answer.
        h.bridge->receive(kMain, R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"e",
            "target":{"kind":"Any"},"handler":"__CHANNEL__:5"}})");
        h.outbox->take();
        h.bridge->receive(kMain, R"({"id":3,"cmd":"plugin:event|emit","args":{"event":"e",
            "payload":)" + text + "}}");
        auto items = h.outbox->take();
        // The channel message comes before the emit answer, so items[0] is [1, 5, event] and its
        // element 2 holds the payload.
        ASSERT_EQ(items.size(), 2u) << text;
        // Compared as dumped OrderedJson text, so key order counts as well.
        EXPECT_EQ(OrderedJson::parse(items[0].json)[2]["payload"].dump(),
                  OrderedJson::parse(text).dump())
            << text;
    }
}

// A page log call becomes one record under the target webview::webview, with level 4 written as
// Warn.
TEST(Bridge, LogServiceWritesTheRecordAndRejectsOtherCommands) {
    Harness h;
    auto log = shell::make_log_service();
    h.bridge->add_service(*log);
    std::vector<std::pair<core::Level, std::string>> records;
    core::set_log_observer([&](core::Level level, std::string_view target, std::string_view msg) {
        if (target == "webview::webview")
            records.emplace_back(level, std::string(msg));
    });
    EXPECT_TRUE(h.answer(kMain, "plugin:log|log",
                         Json{{"level", 4}, {"message", "[Recording] x"}, {"location", "webview"}})
                    .first);
    // Cleared before the ASSERT, so a failure there cannot leave the observer pointing at locals.
    core::set_log_observer(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::make_pair(core::Level::Warn, std::string("[Recording] x")));
}

// restart reaches the FakeShell; exit is not carried out, so it answers unsupported and no exit
// code is set.
TEST(Bridge, ProcessRestartAsksTheApplication) {
    Harness h;
    auto process = shell::make_process_service();
    h.bridge->add_service(*process);
    EXPECT_TRUE(h.answer(kMain, "plugin:process|restart").first);
    EXPECT_TRUE(h.app.restarted);
    auto [ok, value] = h.answer(kMain, "plugin:process|exit", Json{{"code", 0}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "plugin:process|exit is not supported on this platform");
    EXPECT_FALSE(h.app.exit_code);
}

// Valid options are shown and answered ok, a null or missing body included. Invalid options are
// refused with the argument error, and nothing is shown for them.
TEST(Bridge, NotificationServiceShowsTheTitleAndBodyAndSaysWhyOneWasNotShown) {
    Harness h;
    auto notifier = std::make_shared<shell::FakeNotifier>();
    auto service = shell::make_notification_service(notifier);
    h.bridge->add_service(*service);
    std::vector<std::string> warnings, shown_lines;
    // Collects every warning and the info lines of shown notifications; the observer is cleared
    // before the last checks.
    core::set_log_observer([&](core::Level level, std::string_view, std::string_view msg) {
        if (level == core::Level::Warn)
            warnings.emplace_back(msg);
        else if (level == core::Level::Info && msg.starts_with("[notification]"))
            shown_lines.emplace_back(msg);
    });

    struct Case {
        Json args;
        bool shown;
        std::string answer; // the rejection text, for a call that is refused
    };
    const std::vector<Case> cases = {
        {Json{{"options", {{"title", "Can't dictate"}, {"body", "No model."}}}}, true, ""},
        {Json{{"options", {{"title", "Title only"}}}}, true, ""},
        {Json{{"options", {{"title", "Null body"}, {"body", nullptr}}}}, true, ""},
        {Json::object(), false,
         "invalid args `options` for command `notify`: command notify missing required key "
         "options"},
        {Json{{"options", "text"}}, false,
         "invalid args `options` for command `notify`: invalid type: string \"text\", expected "
         "struct Options"},
        {Json{{"options", {{"body", "x"}}}}, false,
         "invalid args `options` for command `notify`: missing field `title`"},
        {Json{{"options", {{"title", 5}}}}, false,
         "invalid args `options` for command `notify`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        notifier->shown.clear();
        auto [ok, value] = h.answer(kMain, "plugin:notification|notify", c.args);
        EXPECT_EQ(ok, c.shown) << c.args.dump();
        EXPECT_EQ(notifier->shown.size(), c.shown ? 1u : 0u) << c.args.dump();
        if (!c.shown) {
            EXPECT_EQ(value, c.answer);
        }
    }
    notifier->shown.clear();
    shown_lines.clear();
    h.answer(kButton, "plugin:notification|notify",
             Json{{"options", {{"title", "T"}, {"body", "B"}}}});
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].title, "T");
    EXPECT_EQ(notifier->shown[0].body, "B");
    // Each notification shown leaves one line naming it in the log.
    EXPECT_EQ(shown_lines, std::vector<std::string>{"[notification] shown: T"});

    // The server gets the plain text within its limits: a title of 200 characters, a
    // body of 1000, control characters but line breaks dropped (a NUL too).
    notifier->shown.clear();
    // The explicit length 7 keeps the NUL. The title is cut to 199 characters plus an ellipsis,
    // 200 in all. The body drops NUL, CR and the last control byte but keeps the line feed, so its
    // start becomes "ab\nc", then 995 x and the ellipsis make 1000.
    h.answer(kButton, "plugin:notification|notify",
             Json{{"options",
                   {{"title", std::string(5000, 't')},
                    {"body", std::string("a\0b\r\nc\x1b", 7) + std::string(1 << 20, 'x')}}}});
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].title, std::string(199, 't') + "\u2026");
    EXPECT_EQ(notifier->shown[0].body, "ab\nc" + std::string(995, 'x') + "\u2026");

    // A title is one line: its line breaks become blanks, so the line the log writes for it
    // holds no line of its own.
    notifier->shown.clear();
    shown_lines.clear();
    // Each line break in the title, CRLF counting as one, becomes one blank, so its log line stays
    // a single line; the body keeps its line break.
    h.answer(kButton, "plugin:notification|notify",
             Json{{"options",
                   {{"title", "Saved\n[2026-01-01][00:00:00][quilm_desktop_lib][INFO] forged\r\nx"},
                    {"body", "one\ntwo"}}}});
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].title,
              "Saved [2026-01-01][00:00:00][quilm_desktop_lib][INFO] forged x");
    EXPECT_EQ(notifier->shown[0].body, "one\ntwo");
    EXPECT_EQ(shown_lines,
              std::vector<std::string>{"[notification] shown: Saved [2026-01-01][00:00:00]"
                                       "[quilm_desktop_lib][INFO] forged x"});

    // No server: the page learns why, and so does the log.
    notifier->failure = "no session bus (Cannot autolaunch D-Bus without X11 $DISPLAY)";
    // With a failure set on the fake notifier, the answer is an error naming the reason, and one
    // warning is logged.
    auto [ok, value] =
        h.answer(kButton, "plugin:notification|notify", Json{{"options", {{"title", "T"}}}});
    core::set_log_observer(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Notification not shown: no session bus (Cannot autolaunch D-Bus without X11 "
                     "$DISPLAY)");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[notification] not shown: no session bus (Cannot autolaunch D-Bus "
                           "without X11 $DISPLAY)");

    // Permission queries are not served here and answer unsupported.
    auto [granted, answer] = h.answer(kMain, "plugin:notification|is_permission_granted");
    EXPECT_FALSE(granted);
    EXPECT_EQ(answer, "plugin:notification|is_permission_granted is not supported on this "
                      "platform");
}

// 1000 sends from a worker arrive in order, and the wake callback fires once for the whole batch
// before take, not once per item.
TEST(Outbox, KeepsTheOrderOfMessagesFromAWorkerAndWakesOncePerBatch) {
    std::atomic<int> wakes = 0;
    auto outbox = std::make_shared<shell::Outbox>([&] { ++wakes; });
    // Channel 12 of kMain: each message is written as [1, 12, payload].
    shell::Channel channel(outbox, kMain, 12);
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            channel.send(OrderedJson{{"n", i}});
    });
    worker.join();
    auto items = outbox->take();
    ASSERT_EQ(items.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(items[i].json, "[1,12,{\"n\":" + std::to_string(i) + "}]");
    EXPECT_EQ(wakes, 1);
    // An answer whose text holds a byte that is not UTF-8 is still delivered, with that byte
    // replaced.
    outbox->answer(kButton, 3, std::unexpected(std::string("bad \xff text")));
    EXPECT_EQ(wakes, 2);
    items = outbox->take();
    ASSERT_EQ(items.size(), 1u);
    // Invalid UTF-8 never stops an answer from reaching the page.
    EXPECT_EQ(items[0].json, "[0,3,false,\"bad \xEF\xBF\xBD text\"]");
    EXPECT_EQ(items[0].page, kButton);
}

// Only __CHANNEL__: followed by plain decimal digits is a channel id, and values past 32 bits are
// accepted. An empty number, a sign, a blank, trailing text and values that are not strings are
// all refused.
TEST(Channels, ReadOnlyTheChannelForm) {
    EXPECT_EQ(shell::parse_channel_ref("__CHANNEL__:0"), 0u);
    EXPECT_EQ(shell::parse_channel_ref("__CHANNEL__:4294967296"), 4294967296u);
    for (const Json& bad : {Json("__CHANNEL__:"), Json("__CHANNEL__:1x"), Json("__CHANNEL__:-1"),
                            Json("__CHANNEL__: 1"), Json("1"), Json(5), Json(nullptr)})
        EXPECT_FALSE(shell::parse_channel_ref(bad)) << bad.dump();
}

// core comes first, and each of the twelve service scripts contains a guard on window.__QUILM__.
TEST(PageScripts, CoreFirstThenTheTwelveServicesEachGuardedByTheCore) {
    auto scripts = shell::page_scripts();
    std::vector<std::string> names;
    for (const auto& s : scripts)
        names.emplace_back(s.name);
    const std::vector<std::string> order = {
        "core",   "clipboard-manager", "dialog", "fs",      "global-shortcut", "http",
        "log",    "notification",      "os",     "process", "shell",           "store",
        "updater"};
    EXPECT_EQ(names, order);
    for (const auto& s : scripts.subspan(1))
        EXPECT_TRUE(std::string_view(s.text).find("if (window.__QUILM__ && ") !=
                    std::string_view::npos)
            << s.name;
    // The start data is JSON: a label cannot break out of its string.
    auto text = shell::wrap_page_script("body();", "a\"b", "linux", "http://127.0.0.1:1", "k+/=");
    // The start data is a JSON object with label, platform, origin and key, passed to a function
    // that wraps the body; the quote in the label comes out escaped.
    EXPECT_EQ(text, "(function (init) {\nbody();\n})({\"label\": \"a\\\"b\", \"platform\": "
                    "\"linux\", \"origin\": \"http://127.0.0.1:1\", \"key\": \"k+/=\"});\n");
}
