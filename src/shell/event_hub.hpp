// Events between the windows: listeners registered by the pages, events emitted by a
// page or by native code. An event for every window reaches every listener of that name
// in both windows; an event for one window reaches the listeners that named that window
// and that window's own listeners for any target.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_channel.hpp"

namespace quilm::shell {

// nullopt: every window; otherwise one window's label.
using EventTarget = std::optional<std::string>;

class EventHub {
public:
    explicit EventHub(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

    // Registers a listener of `page` and returns its event id; the listener's callback
    // gets {event, id, payload} for every matching event.
    std::uint64_t listen(const PageRef& page, std::string event, EventTarget target,
                         std::uint64_t callback);
    // Removes a listener of the calling window; unknown ids are ignored.
    void unlisten(std::string_view window_label, std::string_view event, std::uint64_t id);
    void emit(std::string_view event, const EventTarget& target, const core::OrderedJson& payload);
    // Drops every listener of a window's earlier documents.
    void page_changed(const PageRef& page);

    std::size_t listener_count(std::string_view event) const;

private:
    struct Listener {
        std::uint64_t id;
        PageRef page;
        std::string event;
        EventTarget target;
        std::uint64_t callback;
    };
    std::shared_ptr<Outbox> outbox_;
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 1;
};

// The event target of a call's `target` argument: {kind: "Any"} is every window;
// {kind: "AnyLabel" | "Window" | "Webview" | "WebviewWindow", label} one window (here a
// web view and its window share their label); a plain text is a label.
std::expected<EventTarget, std::string> read_event_target(const core::Json& value);

} // namespace quilm::shell
