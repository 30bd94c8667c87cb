// One row of the transcription history and the partial change applied to a row, with
// the reading of both from a command argument and the JSON form of a record in results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_read.hpp"

namespace quilm::database {

// Fields in declared order: the key order of the written JSON, the element order of the
// array form and the column order of the table.
struct TranscriptionRecord {
    std::string id;
    std::string text;
    std::int64_t created_at = 0;
    std::optional<std::string> audio_file_path; // accepted, never stored
    std::optional<double> audio_duration;
    std::optional<std::int64_t> audio_file_size;
    std::optional<std::int32_t> audio_sample_rate;
    std::optional<std::int32_t> audio_channels;
    std::optional<std::string> model;
    std::optional<std::string> source;
    std::optional<std::string> language;
    std::optional<double> confidence;
    std::optional<std::string> tags;
    bool is_favorite = false;
    std::optional<double> transcription_duration;

    bool operator==(const TranscriptionRecord&) const = default;
};

// An absent field leaves its column unchanged.
struct TranscriptionUpdate {
    std::optional<std::string> text = std::nullopt;
    std::optional<bool> is_favorite = std::nullopt;
    std::optional<std::string> tags = std::nullopt;

    bool operator==(const TranscriptionUpdate&) const = default;
};

// From a JSON object (keys visited in byte order, unknown keys skipped, required fields
// checked last) or a JSON array of every field in declared order; the reader's text on
// failure.
core::Read<TranscriptionRecord> read_transcription_record(const core::Json& value);
core::Read<TranscriptionUpdate> read_transcription_update(const core::Json& value);

// The compact result form: all 15 keys in declared order, null for an absent value.
core::OrderedJson record_to_json(const TranscriptionRecord& record);
core::OrderedJson record_to_json(TranscriptionRecord&& record); // moves the texts

} // namespace quilm::database
