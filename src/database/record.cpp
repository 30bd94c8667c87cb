/*
 * Converts transcription records and their updates between JSON and their structs. Each struct's
 * fields are listed once in a table of name, required flag and reader function; read_struct passes
 * that table to core::read_struct, which calls each entry's reader for its value. Writing goes the
 * other way through record_json, which appends the fifteen keys in a fixed order and passes the
 * string members on as rvalues when it is given an rvalue record.
 */
#include "database/record.hpp"

#include <array>
#include <fmt/format.h>

#include "core/json_struct.hpp"

namespace quilm::database {

namespace {

using core::Json;
using core::Read;

// Reads one field's value into the struct; the reader's text when the value fails.
template <class T> struct Field {
    std::string_view name;
    bool required;
    // Answers nullopt when the value was stored in the struct, else the reader's error text.
    std::optional<std::string> (*read)(const Json&, T&);
};

// Runs Reader on the value, passes its error text on unchanged, and on success moves the value
// into the member named by the member pointer.
template <class T, auto Member, auto Reader>
std::optional<std::string> assign(const Json& value, T& out) {
    auto r = Reader(value);
    if (!r)
        return std::move(r.error());
    out.*Member = std::move(*r);
    return std::nullopt;
}

// null is absent; anything else is read by the plain reader.
template <auto Reader> auto optional_of(const Json& value) {
    using V = typename decltype(Reader(value))::value_type;
    // V is the value type the plain reader yields, so optional_of<core::read_f64> fills an
    // optional of that same type.
    return core::read_optional<V>(value, Reader);
}

template <class T, std::size_t N>
Read<T> read_struct(const Json& value, const std::array<Field<T>, N>& fields,
                    std::string_view struct_name) {
    return core::read_struct<T>(
        value, fields, struct_name,
        [](const Field<T>& f, const Json& v, T& out) { return f.read(v, out); });
}

using R = TranscriptionRecord;
// Four entries are required (id, text, created_at, is_favorite); the eleven others are optional
// members.
const std::array<Field<R>, 15> kRecordFields{{
    {"id", true, assign<R, &R::id, core::read_string>},
    {"text", true, assign<R, &R::text, core::read_string>},
    {"created_at", true, assign<R, &R::created_at, core::read_i64>},
    {"audio_file_path", false, assign<R, &R::audio_file_path, optional_of<core::read_string>>},
    {"audio_duration", false, assign<R, &R::audio_duration, optional_of<core::read_f64>>},
    {"audio_file_size", false, assign<R, &R::audio_file_size, optional_of<core::read_i64>>},
    {"audio_sample_rate", false, assign<R, &R::audio_sample_rate, optional_of<core::read_i32>>},
    {"audio_channels", false, assign<R, &R::audio_channels, optional_of<core::read_i32>>},
    {"model", false, assign<R, &R::model, optional_of<core::read_string>>},
    {"source", false, assign<R, &R::source, optional_of<core::read_string>>},
    {"language", false, assign<R, &R::language, optional_of<core::read_string>>},
    {"confidence", false, assign<R, &R::confidence, optional_of<core::read_f64>>},
    {"tags", false, assign<R, &R::tags, optional_of<core::read_string>>},
    {"is_favorite", true, assign<R, &R::is_favorite, core::read_bool>},
    {"transcription_duration", false,
     assign<R, &R::transcription_duration, optional_of<core::read_f64>>},
}};

using U = TranscriptionUpdate;
// No field is required here, so an update may carry any subset of text, is_favorite and tags.
const std::array<Field<U>, 3> kUpdateFields{{
    {"text", false, assign<U, &U::text, optional_of<core::read_string>>},
    {"is_favorite", false, assign<U, &U::is_favorite, optional_of<core::read_bool>>},
    {"tags", false, assign<U, &U::tags, optional_of<core::read_string>>},
}};

template <class O> core::OrderedJson optional_json(O&& value) {
    // An empty optional becomes JSON null; forwarding lets an rvalue optional give up its held
    // value.
    return value ? core::OrderedJson(*std::forward<O>(value)) : core::OrderedJson(nullptr);
}

} // namespace

Read<TranscriptionRecord> read_transcription_record(const Json& value) {
    return read_struct(value, kRecordFields, "TranscriptionRecord");
}

Read<TranscriptionUpdate> read_transcription_update(const Json& value) {
    return read_struct(value, kUpdateFields, "TranscriptionUpdate");
}

template <class Record> core::OrderedJson record_json(Record&& r) {
    core::OrderedJson j = core::OrderedJson::object();
    // The keys are distinct, so members are appended without the map's key search.
    auto& members = j.get_ref<core::OrderedJson::object_t&>();
    // Fifteen is the number of add calls below, so the members never reallocate.
    members.reserve(15);
    auto add = [&](const char* key, core::OrderedJson value) {
        members.emplace_back(key, std::move(value));
    };
    // Each std::forward touches a different member, so later reads of r still see untouched
    // members.
    add("id", std::forward<Record>(r).id);
    add("text", std::forward<Record>(r).text);
    add("created_at", r.created_at);
    add("audio_file_path", optional_json(r.audio_file_path));
    add("audio_duration", optional_json(r.audio_duration));
    add("audio_file_size", optional_json(r.audio_file_size));
    add("audio_sample_rate", optional_json(r.audio_sample_rate));
    add("audio_channels", optional_json(r.audio_channels));
    add("model", optional_json(std::forward<Record>(r).model));
    add("source", optional_json(std::forward<Record>(r).source));
    add("language", optional_json(std::forward<Record>(r).language));
    add("confidence", optional_json(r.confidence));
    add("tags", optional_json(std::forward<Record>(r).tags));
    add("is_favorite", r.is_favorite);
    add("transcription_duration", optional_json(r.transcription_duration));
    return j;
}

core::OrderedJson record_to_json(const TranscriptionRecord& record) {
    return record_json(record);
}

core::OrderedJson record_to_json(TranscriptionRecord&& record) {
    return record_json(std::move(record));
}

} // namespace quilm::database
