// Named commands of the front end: one call carries a name, a JSON object of arguments
// (or a raw byte body) and a responder that answers it exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command_context.hpp"
#include "core/json_read.hpp"

namespace quilm::core {

using CommandResult = std::expected<OrderedJson, std::string>;

// Answers one call exactly once; later answers are ignored. A responder dropped
// without an answer rejects the call, so a caller never waits forever.
class Responder {
public:
    using Sink = std::function<void(CommandResult)>;
    explicit Responder(Sink sink);
    ~Responder();
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void resolve(OrderedJson value) { answer(std::move(value)); }
    void reject(std::string error) { answer(std::unexpected(std::move(error))); }
    void answer(CommandResult result);
    bool answered() const;

private:
    struct State {
        Sink sink;
        std::atomic<bool> answered{false};
    };
    std::unique_ptr<State> state_;
};

using Bytes = std::vector<std::uint8_t>;

struct CommandCall {
    std::string name;
    std::variant<Json, Bytes> body = Json::object();
    Responder responder;
    CommandContext* context = nullptr; // the program around the call; no JSON argument
};

// Thrown by argument reading inside a command body; the dispatcher rejects the call
// with its text.
struct InvalidArgs {
    std::string text;
};

// What a command body sees of its call.
class Invocation {
public:
    Invocation(const CommandCall& call) : call_(call) {}

    const std::string& name() const { return call_.name; }
    CommandContext* context() const { return call_.context; }

    // A required argument read by `reader`; throws InvalidArgs.
    template <class F> auto arg(const std::string& key, F reader) const {
        const Json& v = require(key);
        auto r = reader(v);
        if (!r)
            throw InvalidArgs{wrap(key, r.error())};
        return std::move(*r);
    }
    // An optional argument: a missing key or null is not given.
    template <class F> auto opt_arg(const std::string& key, F reader) const {
        using T = std::remove_cvref_t<decltype(*reader(std::declval<const Json&>()))>;
        const Json* v = find(key);
        if (!v || v->is_null())
            return std::optional<T>{};
        auto r = reader(*v);
        if (!r)
            throw InvalidArgs{wrap(key, r.error())};
        return std::optional<T>(std::move(*r));
    }
    std::string string_arg(const std::string& key) const { return arg(key, read_string); }

private:
    const Json& require(const std::string& key) const;
    const Json* find(const std::string& key) const;
    std::string wrap(const std::string& key, const std::string& message) const;
    const CommandCall& call_;
};

using CommandBody = std::function<CommandResult(const Invocation&)>;

class CommandTable {
public:
    // Registers a command; a name registered twice is a programming error.
    void add(std::string name, CommandBody body);
    const CommandBody* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandBody, std::less<>> rows_;
};

// Runs a body and answers the call: the result, the argument error, or a text for a
// body that threw.
void run_command(const CommandBody& body, CommandCall& call);

} // namespace quilm::core
