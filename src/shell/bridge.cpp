#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace quilm::shell {

namespace {

constexpr std::string_view kTarget = "quilm_shell::bridge";

core::Read<std::uint64_t> read_id(const core::Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(core::invalid_type(v, "u64"));
}

// Deeper calls are refused before anything recursive (conversion, reading, writing)
// touches them; the message object itself is the first level.
constexpr std::size_t kMaxCallDepth = 64;

// One pass over a message without building it (nlohmann's SAX reader keeps no stack of
// its own, so any depth is safe): whether it nests deeper than the limit, the id among
// its top-level members as far as the text could be read, and where it stopped being
// JSON.
class CallScan : public nlohmann::json_sax<core::Json> {
public:
    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t v) override {
        return scalar(v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
    bool string(string_t&) override { return scalar(std::nullopt); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override {
        id_next_ = depth_ == 1 && name == "id";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at ...; last read: '...'" without
        // its tag and the text read, which may be long and is the page's own anyway.
        std::string_view what = e.what();
        auto tag_end = what.find("] ");
        what.remove_prefix(tag_end == std::string_view::npos ? 0 : tag_end + 2);
        error = what.substr(0, what.find("; last read"));
        return false;
    }

    std::optional<std::uint64_t> id;
    bool too_deep = false;
    std::optional<std::string> error;

private:
    // A member "id" of the message: the last one counts, as when the message is read whole.
    bool scalar(std::optional<std::uint64_t> value) {
        if (id_next_)
            id = value;
        id_next_ = false;
        return true;
    }
    bool open() {
        scalar(std::nullopt);
        if (++depth_ > kMaxCallDepth)
            too_deep = true;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
    bool id_next_ = false;
};

const core::OrderedJson& ordered_member(const core::OrderedJson& object, const char* key) {
    static const core::OrderedJson null;
    if (!object.is_object())
        return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

} // namespace

Bridge::Bridge(BridgeSetup setup) : setup_(std::move(setup)) {}

void Bridge::add_service(PlatformService& service) {
    services_[std::string(service.name())] = &service;
}

void Bridge::receive(const PageRef& page, std::string_view text) {
    // A call the page is waiting for is answered even when it cannot be read, as long
    // as its id could be: otherwise its promise would never settle.
    CallScan scan;
    core::Json::sax_parse(text, &scan);
    if ((scan.too_deep || scan.error) && scan.id) {
        core::log_warn(kTarget, "refused an unreadable call from {}", page.label);
        outbox()->answer(page, *scan.id,
                         std::unexpected(scan.too_deep ? fmt::format("invalid call: the message "
                                                                     "nests deeper than {} levels",
                                                                     kMaxCallDepth)
                                                       : "invalid call: cannot read the message: " +
                                                             *scan.error));
        return;
    }
    // Parsed keeping the page's key order: event payloads travel on unchanged.
    core::OrderedJson message =
        scan.too_deep ? core::OrderedJson() : core::OrderedJson::parse(text, nullptr, false);
    if (!message.is_object()) {
        core::log_warn(kTarget, "dropped a message from {} that is not a call", page.label);
        return;
    }
    auto id = read_id(ordered_member(message, "id"));
    if (!id) {
        core::log_warn(kTarget, "dropped a call from {} without an id", page.label);
        return;
    }
    auto outbox = setup_.outbox;
    core::Responder responder([outbox, page, call = *id](core::CommandResult result) {
        outbox->answer(page, call, result);
    });
    const auto& cmd_value = ordered_member(message, "cmd");
    if (!cmd_value.is_string()) {
        responder.reject("invalid call: `cmd` is not a command name");
        return;
    }
    const auto& cmd = cmd_value.get_ref<const std::string&>();
    const core::OrderedJson& ordered_args = ordered_member(message, "args");
    core::Json args = ordered_args.is_null() ? core::Json::object() : core::Json(ordered_args);

    if (is_platform_command(cmd)) {
        platform_call(page, cmd, args, ordered_args, std::move(responder));
        return;
    }
    core::CommandCall call{cmd, std::move(args), std::move(responder), setup_.app};
    bool known = false;
    try {
        known = setup_.handler && setup_.handler(std::move(call));
    } catch (...) {
        call.responder.reject(
            fmt::format("command {} panicked: {}", cmd, core::current_exception_text()));
        return;
    }
    if (!known)
        call.responder.reject(fmt::format("Command {} not found", cmd));
}

void Bridge::platform_call(const PageRef& page, const std::string& cmd, const core::Json& args,
                           const core::OrderedJson& ordered_args, core::Responder responder) {
    if (auto allowed = check_platform_command(page.label, cmd, args, setup_.folders, *setup_.table);
        !allowed) {
        responder.reject(allowed.error());
        return;
    }
    // A granted key always has the form "plugin:{service}|{command}".
    auto bar = cmd.find('|');
    std::string service = cmd.substr(7, bar - 7);
    ServiceCall call{cmd.substr(bar + 1), args,       page.label, std::move(responder), page,
                     setup_.outbox,       setup_.app, cmd};
    try {
        if (service == "event") {
            event_call(call, ordered_args);
            return;
        }
        if (service == "app") {
            if (call.command == "version")
                call.responder.resolve(setup_.version);
            else
                call.responder.reject(unsupported_text(cmd));
            return;
        }
        auto it = services_.find(service);
        if (it == services_.end()) {
            call.responder.reject(unsupported_text(cmd));
            return;
        }
        it->second->invoke(call);
    } catch (...) {
        call.responder.reject(
            fmt::format("command {} panicked: {}", cmd, core::current_exception_text()));
    }
}

void Bridge::event_call(ServiceCall& call, const core::OrderedJson& ordered_args) {
    auto& hub = *setup_.events;
    auto fail = [&](const std::string& text) { call.responder.reject(text); };
    auto event = call.arg("event", core::read_string);
    if (!event)
        return fail(event.error());
    const auto& payload = ordered_member(ordered_args, "payload");
    if (call.command == "listen") {
        auto target = call.arg("target", read_event_target);
        if (!target)
            return fail(target.error());
        auto handler = call.arg("handler", parse_channel_ref);
        if (!handler)
            return fail(handler.error());
        call.responder.resolve(hub.listen(call.page, *event, *target, *handler));
    } else if (call.command == "unlisten") {
        auto id = call.arg("eventId", read_id);
        if (!id)
            return fail(id.error());
        hub.unlisten(call.page.label, *event, *id);
        call.responder.resolve(nullptr);
    } else if (call.command == "emit") {
        hub.emit(*event, std::nullopt, payload);
        call.responder.resolve(nullptr);
    } else if (call.command == "emit_to") {
        auto target = call.arg("target", read_event_target);
        if (!target)
            return fail(target.error());
        hub.emit(*event, *target, payload);
        call.responder.resolve(nullptr);
    } else {
        fail(unsupported_text(call.full_name));
    }
}

} // namespace quilm::shell
