// Reading a JSON value into a record of named fields, in the object form (keys visited
// in byte order, unknown keys skipped, required fields checked afterwards) or the array
// form (one element per field in declared order), with the reader's texts.
#pragma once

#include <array>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.hpp"

namespace quilm::core {

// `fields` are records with a `name` and, optionally, a `required` flag (required when
// absent); `read_field(field, value, out)` stores one value and answers the reader's text
// when it fails.
template <class T, class Field, std::size_t N, class ReadField>
Read<T> read_struct(const Json& value, const std::array<Field, N>& fields,
                    std::string_view struct_name, ReadField read_field) {
    auto required = [](const Field& f) {
        if constexpr (requires { f.required; })
            return static_cast<bool>(f.required);
        else
            return true;
    };
    T out{};
    if (value.is_object()) {
        std::array<bool, N> seen{};
        // The object's keys are held in byte order; the first failing value ends the read.
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != it.key())
                    continue;
                if (auto error = read_field(fields[i], it.value(), out))
                    return std::unexpected(std::move(*error));
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (required(fields[i]) && !seen[i])
                return std::unexpected(missing_field(fields[i].name));
        return out;
    }
    if (value.is_array()) {
        std::size_t length = value.size();
        for (std::size_t i = 0; i < N && i < length; ++i)
            if (auto error = read_field(fields[i], value[i], out))
                return std::unexpected(std::move(*error));
        if (length < N)
            return std::unexpected(
                invalid_length(length, fmt::format("struct {} with {} elements", struct_name, N)));
        if (length > N)
            return std::unexpected(invalid_length(length, "fewer elements in array"));
        return out;
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
}

} // namespace quilm::core
