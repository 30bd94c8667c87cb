/*
 * Turns JSON argument values into typed results or into the reader's error texts. Each read
 * function checks the value's kind first, then its range, and builds its message from
 * describe_json_value, which quotes strings through json_quote and prints floats through
 * format_float_display. read_i32 and read_i64 share one range check over both the unsigned and the
 * signed integer storage, and read_f64 takes any of the three number kinds.
 */
#include "core/json_read.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace quilm::core {

std::string json_quote(std::string_view text) {
    return Json(std::string(text)).dump();
}

std::string format_float_display(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buf[64];
    // With no precision given, to_chars writes the shortest scientific form that reads back as the
    // same double, e.g. 1234.0 becomes "1.234e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // Split the shortest scientific form into sign, digits and exponent, then lay the
    // digits out positionally.
    bool negative = sci[0] == '-';
    std::size_t start = negative ? 1 : 0;
    auto epos = sci.find('e');
    std::string mantissa = sci.substr(start, epos - start);
    // stoi takes the exponent's sign, so "+03" gives 3 and "-02" gives -2.
    int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    int point = 1 + exponent; // digits before the decimal point
    std::string out;
    // 0.05 is "5e-02": digits "5", point -1, so one zero is put after "0." and the result is
    // "0.05".
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1234.0 gives digits "1234" and point 4, so no zeros are added and the result is
        // "1234.0"; 1e20 gives "1" followed by twenty zeros and ".0".
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", format_float_display(v.get<double>()));
    case Json::value_t::string:
        return "string " + json_quote(v.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    // A discarded value leaves the switch and is described as "unit".
    return "unit";
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}
std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

Read<std::string> read_string(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
    if (!v.is_boolean())
        return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

namespace {
template <class T> Read<T> read_integer(const Json& v, std::string_view word) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // A non-negative number may be stored unsigned. For i32, 3000000000 is above 2147483647
        // and gives "invalid value: integer `3000000000`, expected i32".
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(v, word));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // A number stored as signed is checked against both bounds. For i64, both comparisons
        // always pass.
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            return std::unexpected(invalid_value(v, word));
        return static_cast<T>(i);
    }
    // A float is never taken as an integer, even 5.0: that gives "invalid type: floating point
    // `5.0`, expected i32".
    return std::unexpected(invalid_type(v, word));
}
} // namespace

Read<std::int32_t> read_i32(const Json& v) {
    return read_integer<std::int32_t>(v, "i32");
}
Read<std::int64_t> read_i64(const Json& v) {
    return read_integer<std::int64_t>(v, "i64");
}

Read<double> read_f64(const Json& v) {
    if (v.is_number_unsigned())
        return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float())
        return v.get<double>();
    return std::unexpected(invalid_type(v, "f64"));
}

} // namespace quilm::core
