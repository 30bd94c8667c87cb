// The per-installation identifier: a random UUID kept in the file "install_id" in the
// application-data folder, made on first use and read back on every later call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/data_folder.hpp"

namespace quilm::install_id {

// 32 hex digits, the hyphenated 36-character form, that form in braces, or it after a
// lower-case "urn:uuid:"; digits in either case, any version and variant.
bool is_uuid_text(std::string_view text);

// A new random version-4 UUID, hyphenated and lower case.
std::string new_uuid_v4();

// The trimmed content of "install_id" in the data folder held now (never read through a
// link) when it is a UUID text (the file left as it is); otherwise a new identifier
// written over the file. Errors: making the folder, writing the file.
std::expected<std::string, std::string> read_or_create_install_id(core::DataFolder& folder);

// install_id.
void register_commands(core::CommandTable& table);

} // namespace quilm::install_id
