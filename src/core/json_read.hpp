// Reading JSON values into typed fields with the reader texts the front end sees:
// "invalid type: {found}, expected {word}", "invalid value: {found}, expected {word}",
// "missing field `{}`", "invalid length {}, expected {}".
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quilm::core {

using Json = nlohmann::json;                // arguments: keys held sorted by byte order
using OrderedJson = nlohmann::ordered_json; // results: keys in declared order

template <class T> using Read = std::expected<T, std::string>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json_value(const Json& value);

// A float as the reader prints it: positional notation, always with a decimal point.
std::string format_float_display(double value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

Read<std::string> read_string(const Json& v);
Read<bool> read_bool(const Json& v);
Read<std::int32_t> read_i32(const Json& v);
Read<std::int64_t> read_i64(const Json& v);
Read<double> read_f64(const Json& v);

// Optional fields: null is absent, anything else is read as the plain field.
template <class T, class F> Read<std::optional<T>> read_optional(const Json& v, F reader) {
    if (v.is_null())
        return std::optional<T>{};
    auto r = reader(v);
    if (!r)
        return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
}

// A JSON text of a string with the standard escapes.
std::string json_quote(std::string_view text);

} // namespace quilm::core
