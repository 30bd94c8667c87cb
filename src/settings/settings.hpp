// The user's settings and key bindings, each a small JSON file in the application-data
// folder: settings.json and keybinds.json. The files are the only state; every call
// reads or writes them anew.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/data_folder.hpp"
#include "core/json_read.hpp"

namespace quilm::settings {

template <class T> using Result = std::expected<T, std::string>;

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kKeybindsFileName = "keybinds.json";

// Members carry the JSON key names; declared order is the key order of every form. The
// initial values are the defaults.
struct Settings {
    std::string accentColor = "#6366f1";
    bool allowAnalytics = true;
    bool allowSounds = true;
    bool allowAutoUpdate = true;
    bool allowNotifications = true;
    std::string notificationType = "system";
    bool showDockIcon = true;
    bool showTrayIcon = true;
    bool showRecordButton = false;
    bool startMinimized = false;
    bool quitOnWindowClose = false;
    std::string theme = "system";
    bool liveTranscriptionEnabled = false;

    bool operator==(const Settings&) const = default;
};

struct Keybinds {
    std::string quit = "CmdOrCtrl+Q";
    std::string reset = "CmdOrCtrl+R";
    std::string micRecord = "Alt+M";

    bool operator==(const Keybinds&) const = default;
};

Settings default_settings();
Keybinds default_keybinds();

// A command argument: a JSON object (keys in byte order, unknown keys skipped, then the
// first missing field) or an array of every field; the reader's text on failure.
core::Read<Settings> read_settings(const core::Json& value);
core::Read<Keybinds> read_keybinds(const core::Json& value);

// A file's text, or nothing when it does not parse: a byte-order mark, anything but
// white space after the value, a field missing or given twice, a value of the wrong kind.
// A key that names no field is passed over whatever its well-formed value.
std::optional<Settings> parse_settings_file(std::string_view text);
std::optional<Keybinds> parse_keybinds_file(std::string_view text);

// The file form: two-space indentation, one field per line, no line feed at the end.
std::string render_pretty(const Settings& settings);
std::string render_pretty(const Keybinds& keybinds);

// The compact result form.
core::OrderedJson to_json(const Settings& settings);
core::OrderedJson to_json(const Keybinds& keybinds);

// The files are reached from the data folder held now (made when missing), never
// through a link. The defaults when the file is absent or does not parse; an error only
// when the folder cannot be made or the file cannot be read as UTF-8 text. A recording
// shortcut (`micRecord`) that is not an accelerator (settings/accelerator.hpp) loads as the
// default "Alt+M", with one warning per text and run; the file is left as it is.
Result<Settings> load_settings(core::DataFolder& folder);
Result<Keybinds> load_keybinds(core::DataFolder& folder);

// Replaces the file (atomically, writers of one file one at a time). A file there that
// does not load is first renamed to "settings.json.unreadable-<UTC time>" and logged.
Result<void> save_settings(core::DataFolder& folder, const Settings& settings);

// Loads the bindings, replaces the one named `name` ("quit", "reset" or "micRecord",
// exactly) and writes them back, all under the file's writer lock. A file that did not
// parse is first renamed to "keybinds.json.unreadable-<UTC time>" and logged.
Result<void> set_keybind(core::DataFolder& folder, const std::string& name,
                         const std::string& accelerator);

// get_settings, set_settings, get_keybinds and set_keybind.
void register_commands(core::CommandTable& table);

} // namespace quilm::settings
