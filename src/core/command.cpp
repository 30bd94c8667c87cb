/*
 * Runs front-end commands. CommandTable maps each name to a body, and run_command calls that body
 * with an Invocation over the call, then hands the outcome to the call's Responder. Invocation
 * reads arguments from the call's JSON object and throws InvalidArgs with a wrapped message, which
 * becomes a rejection. Any other exception becomes a logged "panicked" rejection.
 */
#include "core/command.hpp"

#include <fmt/format.h>
#include <stdexcept>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace quilm::core {

Responder::Responder(Sink sink) : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
}

// state_ is null after a move, so only the object that still owns the state sends the rejection.
Responder::~Responder() {
    if (state_ && !state_->answered.load())
        answer(std::unexpected(std::string("command ended without an answer")));
}

void Responder::answer(CommandResult result) {
    // exchange sets the flag and returns its old value in one step, so when answers race from
    // several threads exactly one passes.
    if (!state_ || state_->answered.exchange(true))
        return;
    if (state_->sink)
        state_->sink(std::move(result));
}

bool Responder::answered() const {
    return state_ && state_->answered.load();
}

const Json* Invocation::find(const std::string& key) const {
    // A bytes body or a non-object JSON body has no keys, so every lookup there gives null.
    const auto* object = std::get_if<Json>(&call_.body);
    if (!object || !object->is_object())
        return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const Json& Invocation::require(const std::string& key) const {
    // A bytes payload is reported apart from a missing key. A missing "path" for command open
    // reads: invalid args `path` for command `open`: command open missing required key path.
    if (std::holds_alternative<Bytes>(call_.body))
        throw InvalidArgs{wrap(key, fmt::format("command {} expected a value for key {} but the "
                                                "IPC call used a bytes payload",
                                                call_.name, key))};
    const Json* v = find(key);
    if (!v)
        throw InvalidArgs{
            wrap(key, fmt::format("command {} missing required key {}", call_.name, key))};
    return *v;
}

std::string Invocation::wrap(const std::string& key, const std::string& message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, message);
}

void CommandTable::add(std::string name, CommandBody body) {
    auto [it, inserted] = rows_.emplace(std::move(name), std::move(body));
    // On a duplicate, emplace keeps the first body in place; the throw then names the command.
    if (!inserted)
        throw std::logic_error("command registered twice: " + it->first);
}

const CommandBody* CommandTable::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    // The names come out in the map's sorted order.
    std::vector<std::string> out;
    for (const auto& [name, body] : rows_)
        out.push_back(name);
    return out;
}

void run_command(const CommandBody& body, CommandCall& call) {
    CommandResult result;
    try {
        // InvalidArgs is caught before the catch-all, so argument errors are answered with their
        // text alone and are not logged.
        result = body(Invocation(call));
    } catch (const InvalidArgs& e) {
        result = std::unexpected(e.text);
    } catch (...) {
        std::string what = current_exception_text();
        log_error("quilm_desktop_lib", "command {} panicked: {}", call.name, what);
        result = std::unexpected(fmt::format("command {} panicked: {}", call.name, what));
    }
    call.responder.answer(std::move(result));
}

} // namespace quilm::core
