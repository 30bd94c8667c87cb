// The eight history commands: seven that each call one history operation and answer
// its result, and export_transcriptions_csv.
#pragma once

#include "core/command.hpp"
#include "database/history_db.hpp"

namespace quilm::database {

core::OrderedJson stats_to_json(const TranscriptionStats& stats);
core::OrderedJson page_to_json(TranscriptionPage page);

// Registers get_transcription_count, get_transcription_stats, delete_transcription,
// update_transcription, get_transcription, get_transcriptions, add_transcription and
// export_transcriptions_csv on the process-wide history.
void register_commands(core::CommandTable& table);

} // namespace quilm::database
