// An operation's outcome as a command's answer.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/command.hpp"

namespace quilm::core {

struct ToOrderedJson {
    template <class T> OrderedJson operator()(const T& value) const { return OrderedJson(value); }
};

// The value through `to_json` (null for an operation without one), or the error text
// unchanged.
template <class T, class F = ToOrderedJson>
CommandResult command_answer(std::expected<T, std::string> result, F to_json = {}) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>)
        return OrderedJson(nullptr);
    else
        return to_json(std::move(*result));
}

} // namespace quilm::core
