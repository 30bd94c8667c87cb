// What the native side sends to the pages: call answers and callback-channel messages,
// queued from any thread and delivered on the main thread in the order they were sent.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/json_read.hpp"

namespace quilm::shell {

// One loaded document of one window. The generation changes with every new document,
// so answers and messages for a page that has gone are dropped.
struct PageRef {
    std::string label;
    std::uint64_t generation = 0;
    bool operator==(const PageRef&) const = default;
};

class Outbox {
public:
    // `wake` is called (from the sending thread) when the queue goes from idle to
    // holding items; it must arrange for `take` to run on the main thread.
    explicit Outbox(std::function<void()> wake);

    void answer(const PageRef& page, std::uint64_t call_id, const core::CommandResult& result);
    void message(const PageRef& page, std::uint64_t callback_id, const core::OrderedJson& message);

    // One queued item: the page and the JSON text of what it receives,
    // [0, call, ok, value] or [1, callback, message].
    struct Item {
        PageRef page;
        std::string json;
    };
    // Everything queued so far, in order; the next push wakes again.
    std::vector<Item> take();

private:
    void push(const PageRef& page, std::string json);
    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<Item> items_;
    bool woken_ = false;
};

// A JSON text for the page; invalid UTF-8 in strings is replaced rather than thrown on.
std::string page_json(const core::OrderedJson& value);

// A callback channel of one page, as named in a call's arguments ("__CHANNEL__:N").
// Messages sent through it arrive in order; once the page has gone they are dropped.
class Channel {
public:
    Channel(std::shared_ptr<Outbox> outbox, PageRef page, std::uint64_t id)
        : outbox_(std::move(outbox)), page_(std::move(page)), id_(id) {}

    void send(const core::OrderedJson& message) const { outbox_->message(page_, id_, message); }
    const PageRef& page() const { return page_; }
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<Outbox> outbox_;
    PageRef page_;
    std::uint64_t id_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// "__CHANNEL__:N" -> N; anything else is an error text.
std::expected<std::uint64_t, std::string> parse_channel_ref(const core::Json& value);

} // namespace quilm::shell
