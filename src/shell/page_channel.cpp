/*
 * Turns native call results and callback messages into JSON texts for pages and queues them in
 * Outbox under a mutex. push wakes the main thread only for the first item after a take, and take
 * then hands over the whole batch in order. Channel references in call arguments are parsed here
 * as well.
 */
#include "shell/page_channel.hpp"

#include <charconv>

namespace quilm::shell {

Outbox::Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

std::string page_json(const core::OrderedJson& value) {
    // Compact output without ASCII escaping; the replace handler puts U+FFFD in place of invalid
    // UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
}

void Outbox::answer(const PageRef& page, std::uint64_t call_id, const core::CommandResult& result) {
    // For call 7, a result of 5 gives "[0,7,true,5]" and an error "x" gives "[0,7,false,\"x\"]".
    std::string json = "[0," + std::to_string(call_id);
    if (result) {
        json += ",true,";
        json += page_json(*result);
    } else {
        json += ",false,";
        json += page_json(core::OrderedJson(result.error()));
    }
    json += ']';
    push(page, std::move(json));
}

void Outbox::message(const PageRef& page, std::uint64_t callback_id,
                     const core::OrderedJson& message) {
    push(page, "[1," + std::to_string(callback_id) + "," + page_json(message) + "]");
}

void Outbox::push(const PageRef& page, std::string json) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        items_.push_back({page, std::move(json)});
        // woken_ stays true until take clears it, so pushes in between queue silently; wake runs
        // after the lock is released, so a wake that calls take at once cannot deadlock on the
        // mutex.
        wake = !woken_;
        woken_ = true;
    }
    if (wake && wake_)
        wake_();
}

std::vector<Outbox::Item> Outbox::take() {
    std::lock_guard lock(mutex_);
    woken_ = false;
    return std::exchange(items_, {});
}

std::expected<std::uint64_t, std::string> parse_channel_ref(const core::Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.starts_with(kChannelPrefix)) {
            const char* begin = text.data() + kChannelPrefix.size();
            const char* end = text.data() + text.size();
            std::uint64_t id = 0;
            auto r = std::from_chars(begin, end, id);
            // At least one digit and nothing after them: "__CHANNEL__:12x", a bare "__CHANNEL__:",
            // a minus sign or a number beyond 64 bits all fail.
            if (r.ec == std::errc() && r.ptr == end && begin != end)
                return id;
        }
    }
    return std::unexpected(core::invalid_value(value, "a callback channel \"__CHANNEL__:N\""));
}

} // namespace quilm::shell
