/*
 * Checks how JSON values are named in error text, and how the typed readers reject a value of the
 * wrong kind or one out of range. Errors read "invalid type: <description>, expected <target>" or
 * "invalid value: ..." for a right kind out of range.
 */
#include <gtest/gtest.h>

#include "core/json_read.hpp"

using namespace quilm::core;

TEST(JsonDescribe, NamesEveryKindOfValue) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Floating point is always shown with a fractional part: 1e3 prints as 1000.0, and 1e20 is
    // written out in full with no exponent. A string keeps its escapes inside quotes.
    for (auto c : std::initializer_list<Case>{
             {"null", "null"},
             {"true", "boolean `true`"},
             {"-5", "integer `-5`"},
             {"18446744073709551615", "integer `18446744073709551615`"},
             {"1.5", "floating point `1.5`"},
             {"1e3", "floating point `1000.0`"},
             {"48000.0", "floating point `48000.0`"},
             {"0.0001", "floating point `0.0001`"},
             {"1e20", "floating point `100000000000000000000.0`"},
             {"\"a\\\"b\"", "string \"a\\\"b\""},
             {"[]", "sequence"},
             {"{}", "map"},
         })
        EXPECT_EQ(describe_json_value(Json::parse(c.json)), c.text) << c.json;
}

TEST(JsonRead, IntegersCheckKindAndRange) {
    struct Case {
        const char* json;
        const char* i32;
        const char* i64;
    };
    // An empty expected text means the read succeeds. 2147483648 is one past the i32 maximum, so
    // only i32 fails, with "invalid value". A float or a string fails both readers with "invalid
    // type".
    for (auto c : std::initializer_list<Case>{
             {"2147483647", "", ""},
             {"-2147483648", "", ""},
             {"2147483648", "invalid value: integer `2147483648`, expected i32", ""},
             {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i32",
              "invalid value: integer `9223372036854775808`, expected i64"},
             {"1.5", "invalid type: floating point `1.5`, expected i32",
              "invalid type: floating point `1.5`, expected i64"},
             {"\"1\"", "invalid type: string \"1\", expected i32",
              "invalid type: string \"1\", expected i64"},
         }) {
        auto v = Json::parse(c.json);
        auto a = read_i32(v);
        auto b = read_i64(v);
        EXPECT_EQ(a ? std::string() : a.error(), c.i32) << c.json;
        EXPECT_EQ(b ? std::string() : b.error(), c.i64) << c.json;
    }
}

TEST(JsonRead, OtherKinds) {
    // read_f64 widens an integer, but read_bool refuses the integer 1.
    EXPECT_EQ(read_f64(Json::parse("3")).value(), 3.0);
    EXPECT_EQ(read_f64(Json::parse("true")).error(), "invalid type: boolean `true`, expected f64");
    EXPECT_EQ(read_bool(Json::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_string(Json::parse("null")).error(), "invalid type: null, expected a string");
    // read_optional turns null into a success holding an empty optional, so read_string, which
    // rejects null, is never reached.
    auto opt = read_optional<std::string>(Json::parse("null"), read_string);
    ASSERT_TRUE(opt);
    EXPECT_FALSE(opt->has_value());
}
