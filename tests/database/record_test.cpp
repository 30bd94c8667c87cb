/*
 * Tests the JSON form of records and updates. read_transcription_record accepts an object,
 * matching keys exactly and skipping unknown ones, or an array of exactly fifteen values in field
 * order. It checks each value's type and range and reports the first problem as text.
 * record_to_json writes all fifteen keys back in a fixed order, with null for absent values.
 * read_transcription_update takes an object or a three-element array, where null counts as absent.
 */
#include <gtest/gtest.h>

#include "database/record.hpp"

using namespace quilm;
using database::read_transcription_record;
using database::read_transcription_update;
using database::record_to_json;
using Json = core::Json;

namespace {

// Turns a result into one string, "ok" or the error, so the tables compare a single value.
std::string record_error(const char* json) {
    auto r = read_transcription_record(Json::parse(json));
    return r ? std::string("ok") : r.error();
}

// Only these four keys are required.
constexpr const char* kMinimal = R"({"id":"x","text":"","created_at":0,"is_favorite":false})";

} // namespace

// Keys come back in field order, with every optional field written as null.
TEST(RecordRead, MinimalObjectWritesBackAllFifteenKeys) {
    auto r = read_transcription_record(Json::parse(kMinimal));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(record_to_json(*r).dump(),
              R"({"id":"x","text":"","created_at":0,"audio_file_path":null,"audio_duration":null,)"
              R"("audio_file_size":null,"audio_sample_rate":null,"audio_channels":null,)"
              R"("model":null,"source":null,"language":null,"confidence":null,"tags":null,)"
              R"("is_favorite":false,"transcription_duration":null})");
}

// Integer fields take integral JSON numbers only. 1.5 and 1e3 are refused as floats (the latter
// shown as 1000.0), 2^63 is out of i64 range, and 4294967296 is out of i32 range. Booleans must be
// true or false, not 0, 1 or null. Unknown keys, whatever their value, are ignored.
TEST(RecordRead, ValueRulesAndTheirTexts) {
    struct Case {
        const char* json;
        const char* expect;
    };
    for (
        auto c : std::initializer_list<Case>{
            {R"({"id":"x","text":"t","created_at":1.5,"is_favorite":false})",
             "invalid type: floating point `1.5`, expected i64"},
            {R"({"id":"x","text":"t","created_at":1e3,"is_favorite":false})",
             "invalid type: floating point `1000.0`, expected i64"},
            {R"({"id":"x","text":"t","created_at":9223372036854775808,"is_favorite":false})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"id":"x","text":"t","created_at":1733000000000,"is_favorite":false})", "ok"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":0})",
             "invalid type: integer `0`, expected a boolean"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":1})",
             "invalid type: integer `1`, expected a boolean"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":null})",
             "invalid type: null, expected a boolean"},
            {R"({"id":null,"text":"t","created_at":0,"is_favorite":true})",
             "invalid type: null, expected a string"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":true,"audio_sample_rate":48000})",
             "ok"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":true,"audio_sample_rate":48000.0})",
             "invalid type: floating point `48000.0`, expected i32"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":true,"audio_channels":4294967296})",
             "invalid value: integer `4294967296`, expected i32"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":true,"audio_file_size":"1"})",
             "invalid type: string \"1\", expected i64"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":true,"tags":[]})",
             "invalid type: sequence, expected a string"},
            // A key differing in case is skipped; then the required field is missing.
            {R"({"id":"x","Text":"t","created_at":0,"is_favorite":true})", "missing field `text`"},
            {R"({"text":"t","is_favorite":true})", "missing field `id`"},
            {R"({"id":"x","text":"t","is_favorite":true})", "missing field `created_at`"},
            {R"({"id":"x","text":"t","created_at":0})", "missing field `is_favorite`"},
            // Values are read before required keys are looked up.
            {R"({"text":5})", "invalid type: integer `5`, expected a string"},
            // Keys are visited in byte order: confidence before model.
            {R"({"model":3,"confidence":"c","id":"x","text":"t","created_at":0,"is_favorite":true})",
             "invalid type: string \"c\", expected f64"},
            {R"({"id":"x","text":"t","created_at":0,"is_favorite":true,"extra":{"any":[1]}})",
             "ok"},
            {"null", "invalid type: null, expected struct TranscriptionRecord"},
            {"\"x\"", "invalid type: string \"x\", expected struct TranscriptionRecord"},
            {"true", "invalid type: boolean `true`, expected struct TranscriptionRecord"},
        })
        EXPECT_EQ(record_error(c.json), c.expect) << c.json;
}

// Elements map to fields in the same order the writer uses for keys. A short array and a long
// array are refused with different texts.
TEST(RecordRead, ArrayFormNeedsAllFifteenElements) {
    const std::string fifteen =
        R"("id","text",5,"/a.wav",1.5,10,16000,1,"m","s","en",0.5,"t",true,0.25)";
    auto r = read_transcription_record(Json::parse("[" + fifteen + "]"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->audio_file_path, "/a.wav");
    EXPECT_EQ(r->audio_sample_rate, 16000);
    EXPECT_EQ(r->transcription_duration, 0.25);
    EXPECT_TRUE(r->is_favorite);

    EXPECT_EQ(
        record_error(R"(["id","text",5,null,null,null,null,null,null,null,null,null,null,true])"),
        "invalid length 14, expected struct TranscriptionRecord with 15 elements");
    EXPECT_EQ(record_error(("[" + fifteen + ",1]").c_str()),
              "invalid length 16, expected fewer elements in array");
    // An element error comes before the length check.
    EXPECT_EQ(record_error(R"(["id","text",1.5])"),
              "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(record_error("[]"),
              "invalid length 0, expected struct TranscriptionRecord with 15 elements");
}

// A whole-number double is written as 3.0, 0.1 in its shortest form, and 1e-7 reads back exactly.
// Strings are escaped, and an infinite value is written as null.
TEST(RecordWrite, FloatsAndNonFiniteValues) {
    auto r = read_transcription_record(Json::parse(
        R"({"id":"a\"b","text":"é\n","created_at":-1,"is_favorite":true,"audio_duration":3,)"
        R"("confidence":0.1,"transcription_duration":1e-7})"));
    ASSERT_TRUE(r) << r.error();
    auto j = record_to_json(*r);
    EXPECT_EQ(j["audio_duration"].dump(), "3.0");
    EXPECT_EQ(j["confidence"].dump(), "0.1");
    EXPECT_EQ(Json::parse(j["transcription_duration"].dump()).get<double>(), 1e-7);
    EXPECT_EQ(j["id"].dump(), R"("a\"b")");
    EXPECT_EQ(j["text"].dump(), "\"é\\n\"");
    r->audio_duration = std::numeric_limits<double>::infinity();
    EXPECT_EQ(record_to_json(*r)["audio_duration"].dump(), "null");
}

// A null in an update is the same as a missing key. The array form needs exactly three elements,
// and is_favorite still has to be a boolean.
TEST(UpdateRead, AbsentNullAndForms) {
    auto none = read_transcription_update(Json::parse(R"({"text":null,"tags":null})"));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, database::TranscriptionUpdate{});

    auto some = read_transcription_update(Json::parse(R"({"is_favorite":null,"tags":"a"})"));
    ASSERT_TRUE(some);
    EXPECT_FALSE(some->is_favorite);
    EXPECT_EQ(some->tags, "a");

    auto arr = read_transcription_update(Json::parse(R"(["t",true,null])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->text, "t");
    EXPECT_EQ(arr->is_favorite, true);

    EXPECT_EQ(read_transcription_update(Json::parse(R"(["t",true])")).error(),
              "invalid length 2, expected struct TranscriptionUpdate with 3 elements");
    EXPECT_EQ(read_transcription_update(Json::parse(R"({"is_favorite":1})")).error(),
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_transcription_update(Json::parse("7")).error(),
              "invalid type: integer `7`, expected struct TranscriptionUpdate");
}
