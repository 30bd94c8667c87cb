// Events between the windows: who hears what, through the event service of the bridge.
#include <gtest/gtest.h>

#include "manifest/access_table.hpp"
#include "shell/bridge.hpp"

using namespace quilm;
using core::Json;
using core::OrderedJson;
using shell::PageRef;

namespace {

// Each PageRef is a window label plus a number; page_changed with the same label and a higher
// number drops the listeners registered under the lower one.
const PageRef kMain{"main", 1};
const PageRef kButton{"record-button", 1};

// Hub's EventHub writes into the shared outbox, and heard() drains it with take(), so each call
// sees only the messages sent since the previous call.
struct Hub {
    std::shared_ptr<shell::Outbox> outbox = std::make_shared<shell::Outbox>(nullptr);
    shell::EventHub hub{outbox};

    // "label:callback:event" for every message sent, in order.
    std::vector<std::string> heard() {
        std::vector<std::string> out;
        for (const auto& item : outbox->take()) {
            Json m = Json::parse(item.json);
            // Each delivered message is a JSON array whose index 1 is the callback number given to
            // listen and whose index 2 holds the event name; listen(kMain, "e", nullopt, 1)
            // followed by an emit gives "main:1:e".
            out.push_back(item.page.label + ":" + m[1].dump() + ":" +
                          m[2]["event"].get<std::string>());
        }
        return out;
    }
};

} // namespace

TEST(EventHub, DeliversByTarget) {
    Hub h;
    // A listener with no target hears emits aimed everywhere or at its own window; a listener
    // naming a label hears emits aimed everywhere or at that label; listener 5 is on another event
    // and never hears "e".
    h.hub.listen(kMain, "e", std::nullopt, 1);
    h.hub.listen(kButton, "e", std::nullopt, 2);
    h.hub.listen(kMain, "e", std::string("record-button"), 3);
    h.hub.listen(kButton, "e", std::string("record-button"), 4);
    h.hub.listen(kButton, "other", std::nullopt, 5);

    // Every window: every listener of the name in both windows.
    h.hub.emit("e", std::nullopt, "x");
    // Delivery follows the order of the listen calls, not grouping by window.
    EXPECT_EQ(h.heard(), (std::vector<std::string>{"main:1:e", "record-button:2:e", "main:3:e",
                                                   "record-button:4:e"}));
    // One window: the listeners that named it, and that window's own listeners.
    h.hub.emit("e", std::string("record-button"), "x");
    EXPECT_EQ(h.heard(),
              (std::vector<std::string>{"record-button:2:e", "main:3:e", "record-button:4:e"}));
    // Listener 3 named "record-button", so an emit aimed at "main" reaches only listener 1, and
    // listener 4 is missed for the same reason.
    h.hub.emit("e", std::string("main"), "x");
    EXPECT_EQ(h.heard(), (std::vector<std::string>{"main:1:e"}));
}

TEST(EventHub, UnlistensOnlyTheCallersOwnAndForgetsEarlierDocuments) {
    Hub h;
    // listen returns an id, and ids differ across windows.
    auto main_id = h.hub.listen(kMain, "e", std::nullopt, 1);
    auto button_id = h.hub.listen(kButton, "e", std::nullopt, 2);
    EXPECT_NE(main_id, button_id);
    // unlisten removes a listener only when the label, event name and id all match the
    // registration.
    h.hub.unlisten("record-button", "e", main_id); // not its own: ignored
    h.hub.unlisten("main", "other", main_id);      // another event: ignored
    EXPECT_EQ(h.hub.listener_count("e"), 2u);
    h.hub.unlisten("main", "e", main_id);
    EXPECT_EQ(h.hub.listener_count("e"), 1u);

    // A newer document number for "record-button" drops button_id's listener, leaving none for
    // "e".
    h.hub.page_changed({"record-button", 2});
    EXPECT_EQ(h.hub.listener_count("e"), 0u);
}

TEST(EventHub, ReadsEventTargets) {
    using shell::read_event_target;
    // An "Any" kind reads as the label-less target; the four label kinds and a bare string read as
    // that label; a label kind without "label", an unknown kind, a number or an empty object yield
    // an empty optional.
    EXPECT_EQ(read_event_target(Json{{"kind", "Any"}}).value(), shell::EventTarget());
    for (const char* kind : {"AnyLabel", "Window", "Webview", "WebviewWindow"})
        EXPECT_EQ(read_event_target(Json{{"kind", kind}, {"label", "main"}}).value(),
                  shell::EventTarget("main"))
            << kind;
    EXPECT_EQ(read_event_target(Json("main")).value(), shell::EventTarget("main"));
    for (const Json& bad :
         {Json{{"kind", "Window"}}, Json{{"kind", "Nowhere"}}, Json(3), Json::object()})
        EXPECT_FALSE(read_event_target(bad)) << bad.dump();
}

// The Bridge dispatches received command text through the access table to the shared EventHub, and
// every reply or event lands in the same outbox that send drains.
TEST(EventService, ListenEmitAndUnlistenThroughTheBridge) {
    auto outbox = std::make_shared<shell::Outbox>(nullptr);
    shell::BridgeSetup setup;
    setup.outbox = outbox;
    setup.events = std::make_shared<shell::EventHub>(outbox);
    setup.table = &manifest::access_table();
    shell::Bridge bridge(std::move(setup));

    auto send = [&](const PageRef& page, const std::string& text) {
        bridge.receive(page, text);
        return outbox->take();
    };
    // The handler "__CHANNEL__:9" makes 9 the callback number that heads the delivered event.
    auto listened = send(kButton, R"({"id":1,"cmd":"plugin:event|listen","args":{"event":
        "transcription-added","target":{"kind":"Any"},"handler":"__CHANNEL__:9"}})");
    ASSERT_EQ(listened.size(), 1u);
    Json answer = Json::parse(listened[0].json);
    // A reply has the form [0, request id, success flag, result], and a successful listen returns
    // the event id as its result.
    ASSERT_TRUE(answer[2].get<bool>()) << listened[0].json;
    auto event_id = answer[3].get<std::uint64_t>();

    // The payload reaches the listener with the page's own key order.
    auto emitted = send(kMain, R"({"id":2,"cmd":"plugin:event|emit","args":{"event":
        "transcription-added","payload":{"text":"hi","id":"b"}}})");
    // The listener's event comes first, then the emitter's reply; the event is [1, callback,
    // {event, id, payload}], and the payload keeps "text" before "id" as sent rather than in
    // sorted order.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].page, kButton);
    EXPECT_EQ(emitted[0].json,
              "[1,9,{\"event\":\"transcription-added\",\"id\":" + std::to_string(event_id) +
                  ",\"payload\":{\"text\":\"hi\",\"id\":\"b\"}}]");
    EXPECT_EQ(emitted[1].page, kMain);
    EXPECT_EQ(emitted[1].json, "[0,2,true,null]");

    auto stopped = send(kButton, R"({"id":3,"cmd":"plugin:event|unlisten","args":{"event":
        "transcription-added","eventId":)" +
                                     std::to_string(event_id) + "}}");
    // Only the unlisten reply comes back; the following emit then yields just its own reply
    // because no listener remains.
    EXPECT_EQ(stopped.size(), 1u);
    EXPECT_EQ(send(kMain, R"({"id":4,"cmd":"plugin:event|emit","args":{"event":
        "transcription-added"}})")
                  .size(),
              1u);

    // A handler that is not a "__CHANNEL__:N" string fails with [0, id, false, message] and
    // registers nothing.
    auto bad = send(kMain, R"({"id":5,"cmd":"plugin:event|listen","args":{"event":"e",
        "target":{"kind":"Any"},"handler":7}})");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].json, "[0,5,false,\"invalid args `handler` for command `listen`: invalid "
                           "value: integer `7`, expected a callback channel "
                           "\\\"__CHANNEL__:N\\\"\"]");
}
