/*
 * Keeps a single list of listeners under one mutex. listen appends with a rising id, unlisten and
 * page_changed remove entries, and emit walks the list, queuing an {event, id, payload} message on
 * the outbox for each listener the target reaches. Each listener is tied to its PageRef, so a
 * window's new document drops the listeners of the old one through page_changed. read_event_target
 * turns a call's target argument into nullopt or a label.
 */
#include "shell/event_hub.hpp"

#include <algorithm>

namespace quilm::shell {

std::uint64_t EventHub::listen(const PageRef& page, std::string event, EventTarget target,
                               std::uint64_t callback) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused within one hub.
    std::uint64_t id = next_id_++;
    listeners_.push_back({id, page, std::move(event), std::move(target), callback});
    return id;
}

void EventHub::unlisten(std::string_view window_label, std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // The label must match too, so a window cannot remove another window's listener by its id.
    std::erase_if(listeners_, [&](const Listener& l) {
        return l.id == id && l.event == event && l.page.label == window_label;
    });
}

void EventHub::emit(std::string_view event, const EventTarget& target,
                    const core::OrderedJson& payload) {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
        if (l.event != event)
            continue;
        // For one window: listeners that named it, and its own listeners for any target.
        bool reaches = !target || (l.target ? *l.target == *target : l.page.label == *target);
        if (!reaches)
            continue;
        core::OrderedJson message;
        message["event"] = event;
        message["id"] = l.id;
        message["payload"] = payload;
        // Queued under the lock, so listeners see events in the order they were emitted.
        outbox_->message(l.page, l.callback, message);
    }
}

void EventHub::page_changed(const PageRef& page) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) {
        // Keeps the current generation's listeners for this window and every listener of the other
        // windows.
        return l.page.label == page.label && l.page.generation != page.generation;
    });
}

std::size_t EventHub::listener_count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return std::count_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.event == event; });
}

std::expected<EventTarget, std::string> read_event_target(const core::Json& value) {
    // A plain string is taken as the label itself.
    if (value.is_string())
        return EventTarget(value.get<std::string>());
    if (!value.is_object())
        return std::unexpected(core::invalid_type(value, "an event target"));
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string())
        return std::unexpected(core::missing_field("kind"));
    const auto& word = kind->get_ref<const std::string&>();
    // "Any" gives nullopt, which means every window. The four labelled kinds below are all treated
    // the same.
    if (word == "Any")
        return EventTarget();
    if (word == "AnyLabel" || word == "Window" || word == "Webview" || word == "WebviewWindow") {
        auto label = value.find("label");
        if (label == value.end() || !label->is_string())
            return std::unexpected(core::missing_field("label"));
        return EventTarget(label->get<std::string>());
    }
    return std::unexpected(core::invalid_value(
        *kind, "one of `Any`, `AnyLabel`, `Window`, `Webview`, `WebviewWindow`"));
}

} // namespace quilm::shell
