#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A message is read only within these bounds, so one message costs the main thread little
// whatever its shape: deeper calls are refused before anything recursive (conversion,
// reading, writing) touches them (the message object itself is the first level), and
// longer or larger ones before they are built. The page's own calls hold a few dozen
// values and a dictation's text at most, some tens of KiB for an hour of speech.
constexpr std::size_t kMaxCallDepth = 64;
constexpr std::size_t kMaxCallBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxCallValues = 20000;
// How much of a message longer than the bound is read for its id, which the page's script
// writes first.
constexpr std::size_t kIdBytes = 4096;

// One pass over a message (nlohmann's SAX reader keeps no stack of its own, so any depth
// is safe): the id among its top-level members as far as the text could be read, the
// first bound it passed, where it stopped being JSON, and, within the bounds, the message
// itself in the page's key order. Each member is placed in time independent of the
// object's size (nlohmann's ordered object searches all members before it on every
// insertion); a name given twice keeps its first place and takes the last value, as
// nlohmann's own reader does.
class CallReader : public nlohmann::json_sax<core::OrderedJson> {
public:
    // `build`: false to look for the id alone.
    explicit CallReader(bool build) : building_(build) {}

    bool null() override { return scalar(nullptr, std::nullopt); }
    bool boolean(bool v) override { return scalar(v, std::nullopt); }
    bool number_integer(number_integer_t v) override {
        return scalar(v, v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v, v); }
    bool number_float(number_float_t v, const string_t&) override {
        return scalar(v, std::nullopt);
    }
    bool string(string_t& v) override { return scalar(std::move(v), std::nullopt); }
    bool binary(binary_t& v) override { return scalar(std::move(v), std::nullopt); }
    bool start_object(std::size_t) override { return open(core::OrderedJson::object()); }
    bool key(string_t& name) override {
        id_next_ = depth_ == 1 && name == "id";
        if (building_)
            slot_ = &member(open_.back(), name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(core::OrderedJson::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at ...; last read: '...'" without
        // its tag and the text read, which may be long and is the page's own anyway.
        std::string_view what = e.what();
        auto tag_end = what.find("] ");
        what.remove_prefix(tag_end == std::string_view::npos ? 0 : tag_end + 2);
        error = what.substr(0, what.find("; last read"));
        stop_building();
        return false;
    }

    // The refusal of a message past a bound, once the text has been read.
    void too_long() {
        refusal = fmt::format("invalid call: the message is longer than {} bytes", kMaxCallBytes);
    }

    std::optional<std::uint64_t> id;
    std::optional<std::string> refusal; // the first bound passed
    std::optional<std::string> error;
    core::OrderedJson message; // the whole message, when it was read within the bounds

private:
    // One object being read: its members in order, and past a few of them an index of
    // their names.
    struct Open {
        core::OrderedJson* value;
        std::vector<std::pair<std::string, core::OrderedJson>> members;
        std::unordered_map<std::string, std::size_t> index;
    };
    static constexpr std::size_t kIndexFrom = 16;

    static core::OrderedJson& member(Open& object, std::string& name) {
        auto& members = object.members;
        if (members.size() < kIndexFrom) {
            for (auto& [known, value] : members)
                if (known == name)
                    return value;
        } else {
            if (object.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i)
                    object.index.emplace(members[i].first, i);
            auto [it, added] = object.index.emplace(name, members.size());
            if (!added)
                return members[it->second].second;
        }
        return members.emplace_back(std::move(name), nullptr).second;
    }

    // The place of the next value: a member named by the last key, an element of an array,
    // or the message itself.
    core::OrderedJson* place(core::OrderedJson&& value) {
        if (open_.empty()) {
            message = std::move(value);
            return &message;
        }
        core::OrderedJson* parent = open_.back().value;
        if (parent->is_array()) {
            auto& elements = parent->get_ref<core::OrderedJson::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    // A member "id" of the message: the last one counts, as when the message is read whole.
    bool counted(std::optional<std::uint64_t> id_value) {
        if (id_next_)
            id = id_value;
        id_next_ = false;
        if (++values_ > kMaxCallValues) {
            if (!refusal)
                refusal = fmt::format("invalid call: the message holds more than {} values",
                                      kMaxCallValues);
            stop_building();
            // What follows is not read: its cost would be the page's to set.
            return false;
        }
        return true;
    }
    bool scalar(core::OrderedJson&& value, std::optional<std::uint64_t> id_value) {
        if (!counted(id_value))
            return false;
        if (building_)
            place(std::move(value));
        return true;
    }
    bool open(core::OrderedJson&& container) {
        if (!counted(std::nullopt))
            return false;
        if (++depth_ > kMaxCallDepth && !refusal) {
            refusal =
                fmt::format("invalid call: the message nests deeper than {} levels", kMaxCallDepth);
            // Read on, without building, for an id after the deep part.
            stop_building();
        }
        if (building_)
            open_.push_back({place(std::move(container)), {}, {}});
        return true;
    }
    bool close() {
        --depth_;
        if (!building_)
            return true;
        Open& done = open_.back();
        if (done.value->is_object()) {
            auto& object = done.value->get_ref<core::OrderedJson::object_t&>();
            object.reserve(done.members.size());
            for (auto& [name, value] : done.members)
                object.emplace_back(std::move(name), std::move(value));
        }
        open_.pop_back();
        return true;
    }
    void stop_building() {
        building_ = false;
        open_.clear();
        message = core::OrderedJson();
    }

    bool building_;
    std::vector<Open> open_; // the containers being read, the innermost last
    core::OrderedJson* slot_ = nullptr;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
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
    // as its id could be: otherwise its promise would never settle. Of a message longer
    // than the bound only the beginning is read, for its id.
    const bool too_long = text.size() > kMaxCallBytes;
    CallReader reader(!too_long);
    core::OrderedJson::sax_parse(too_long ? text.substr(0, kIdBytes) : text, &reader);
    if (too_long)
        reader.too_long();
    if ((reader.refusal || reader.error) && reader.id) {
        core::log_warn(kTarget, "refused an unreadable call from {}", page.label);
        outbox()->answer(
            page, *reader.id,
            std::unexpected(reader.refusal
                                ? *reader.refusal
                                : "invalid call: cannot read the message: " + *reader.error));
        return;
    }
    // Kept in the page's key order: event payloads travel on unchanged.
    core::OrderedJson message = std::move(reader.message);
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
        platform_call(page, cmd, std::move(args), ordered_args, std::move(responder));
        return;
    }
    if (refusing_) {
        responder.reject(fmt::format("command {} refused: Quilm is quitting", cmd));
        return;
    }
    // Counted until answered: an answer is given once, also by a responder dropped unanswered.
    in_flight_->fetch_add(1);
    core::Responder counted([inner = std::make_shared<core::Responder>(std::move(responder)),
                             in_flight = in_flight_](core::CommandResult result) {
        inner->answer(std::move(result));
        in_flight->fetch_sub(1);
    });
    core::CommandCall call{cmd, std::move(args), std::move(counted), setup_.app};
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

void Bridge::platform_call(const PageRef& page, const std::string& cmd, core::Json args,
                           const core::OrderedJson& ordered_args, core::Responder responder) {
    if (auto allowed = check_platform_command(page.label, cmd, args, setup_.folders, *setup_.table);
        !allowed) {
        responder.reject(allowed.error());
        return;
    }
    // A granted key always has the form "plugin:{service}|{command}".
    auto bar = cmd.find('|');
    std::string service = cmd.substr(7, bar - 7);
    ServiceCall call{cmd.substr(bar + 1), std::move(args), page.label, std::move(responder), page,
                     setup_.outbox,       setup_.app,      cmd};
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
