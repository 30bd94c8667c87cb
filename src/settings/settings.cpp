#include "settings/settings.hpp"

#include <array>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include "core/fs.hpp"
#include "core/json_struct.hpp"

namespace quilm::settings {

namespace fs = std::filesystem;

namespace {

using core::Json;
using core::OrderedJson;

// A field is a text or a boolean; every field of both records is required.
template <class T> struct Field {
    std::string_view name;
    std::variant<std::string T::*, bool T::*> member;
};

template <class T>
std::optional<std::string> read_field(const Field<T>& field, const Json& v, T& out) {
    if (auto* text = std::get_if<std::string T::*>(&field.member)) {
        auto r = core::read_string(v);
        if (!r)
            return std::move(r.error());
        out.*(*text) = std::move(*r);
    } else {
        auto r = core::read_bool(v);
        if (!r)
            return std::move(r.error());
        out.*std::get<bool T::*>(field.member) = *r;
    }
    return std::nullopt;
}

template <class T, std::size_t N>
core::Read<T> read_struct(const Json& value, const std::array<Field<T>, N>& fields,
                          std::string_view struct_name) {
    return core::read_struct<T>(value, fields, struct_name, read_field<T>);
}

using S = Settings;
const std::array<Field<S>, 13> kSettingsFields{{
    {"accentColor", &S::accentColor},
    {"allowAnalytics", &S::allowAnalytics},
    {"allowSounds", &S::allowSounds},
    {"allowAutoUpdate", &S::allowAutoUpdate},
    {"allowNotifications", &S::allowNotifications},
    {"notificationType", &S::notificationType},
    {"showDockIcon", &S::showDockIcon},
    {"showTrayIcon", &S::showTrayIcon},
    {"showRecordButton", &S::showRecordButton},
    {"startMinimized", &S::startMinimized},
    {"quitOnWindowClose", &S::quitOnWindowClose},
    {"theme", &S::theme},
    {"liveTranscriptionEnabled", &S::liveTranscriptionEnabled},
}};

using K = Keybinds;
const std::array<Field<K>, 3> kKeybindsFields{{
    {"quit", &K::quit},
    {"reset", &K::reset},
    {"micRecord", &K::micRecord},
}};

template <class T, std::size_t N>
OrderedJson struct_json(const T& value, const std::array<Field<T>, N>& fields) {
    OrderedJson j = OrderedJson::object();
    for (const auto& field : fields)
        std::visit([&](auto member) { j[std::string(field.name)] = value.*member; }, field.member);
    return j;
}

// nlohmann's parser skips a byte-order mark and keeps the last of two equal keys; a file
// is stricter, so both are checked here.
template <class T, std::size_t N>
std::optional<T> parse_file(std::string_view text, const std::array<Field<T>, N>& fields,
                            std::string_view struct_name) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    bool top_is_object = false;
    bool first_event = true;
    bool duplicate = false;
    std::set<std::string, std::less<>> seen;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (first_event) {
            top_is_object = event == Json::parse_event_t::object_start;
            first_event = false;
        }
        if (top_is_object && depth == 1 && event == Json::parse_event_t::key) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const auto& field : fields)
                if (field.name == key && !seen.insert(key).second)
                    duplicate = true;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate)
        return std::nullopt;
    auto read = read_struct(value, fields, struct_name);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

// Writers of one file take its lock, so two read-change-write cycles never interleave.
std::mutex& writer_lock(const fs::path& file) {
    static std::mutex registry_mutex;
    static auto* registry = new std::map<fs::path, std::unique_ptr<std::mutex>>();
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[file];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

Result<fs::path> file_in(const fs::path& app_data_dir, const char* name) {
    if (auto made = core::ensure_directory(app_data_dir); !made)
        return std::unexpected(std::move(made.error()));
    return app_data_dir / name;
}

template <class T, class Parse> Result<T> load_file(const Result<fs::path>& path, Parse parse) {
    if (!path)
        return std::unexpected(path.error());
    // Any failure of the metadata query (absent, no access, a bad path) gives the defaults.
    std::error_code ec;
    if (!fs::exists(fs::status(*path, ec)) || ec)
        return T{};
    auto text = core::read_file_text(*path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return parse(*text).value_or(T{});
}

} // namespace

Settings default_settings() {
    return Settings{};
}
Keybinds default_keybinds() {
    return Keybinds{};
}

core::Read<Settings> read_settings(const Json& value) {
    return read_struct(value, kSettingsFields, "Settings");
}
core::Read<Keybinds> read_keybinds(const Json& value) {
    return read_struct(value, kKeybindsFields, "Keybinds");
}

std::optional<Settings> parse_settings_file(std::string_view text) {
    return parse_file(text, kSettingsFields, "Settings");
}
std::optional<Keybinds> parse_keybinds_file(std::string_view text) {
    return parse_file(text, kKeybindsFields, "Keybinds");
}

std::string render_pretty(const Settings& settings) {
    return to_json(settings).dump(2);
}
std::string render_pretty(const Keybinds& keybinds) {
    return to_json(keybinds).dump(2);
}

OrderedJson to_json(const Settings& settings) {
    return struct_json(settings, kSettingsFields);
}
OrderedJson to_json(const Keybinds& keybinds) {
    return struct_json(keybinds, kKeybindsFields);
}

Result<fs::path> settings_path(const fs::path& app_data_dir) {
    return file_in(app_data_dir, kSettingsFileName);
}
Result<fs::path> keybinds_path(const fs::path& app_data_dir) {
    return file_in(app_data_dir, kKeybindsFileName);
}

Result<Settings> load_settings(const fs::path& app_data_dir) {
    return load_file<Settings>(settings_path(app_data_dir), parse_settings_file);
}
Result<Keybinds> load_keybinds(const fs::path& app_data_dir) {
    return load_file<Keybinds>(keybinds_path(app_data_dir), parse_keybinds_file);
}

Result<void> save_settings(const fs::path& app_data_dir, const Settings& settings) {
    auto path = settings_path(app_data_dir);
    if (!path)
        return std::unexpected(std::move(path.error()));
    std::lock_guard lock(writer_lock(*path));
    return core::write_file_atomic(*path, render_pretty(settings));
}

Result<void> set_keybind(const fs::path& app_data_dir, const std::string& name,
                         const std::string& accelerator) {
    auto path = keybinds_path(app_data_dir);
    if (!path)
        return std::unexpected(std::move(path.error()));
    std::lock_guard lock(writer_lock(*path));
    // The load comes first, so a read error wins over an unknown name.
    auto keybinds = load_keybinds(app_data_dir);
    if (!keybinds)
        return std::unexpected(std::move(keybinds.error()));
    std::string Keybinds::*target = nullptr;
    for (const auto& field : kKeybindsFields)
        if (field.name == name)
            target = std::get<std::string Keybinds::*>(field.member);
    if (!target)
        return std::unexpected(fmt::format("Unknown keybind: {}", name));
    (*keybinds).*target = accelerator;
    return core::write_file_atomic(*path, render_pretty(*keybinds));
}

} // namespace quilm::settings
