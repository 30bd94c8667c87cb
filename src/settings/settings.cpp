#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <variant>
#include <vector>

#include "core/data_folder.hpp"
#include "core/fs.hpp"
#include "core/json_struct.hpp"
#include "core/log.hpp"
#include "settings/accelerator.hpp"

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

// The file's grammar, walked by hand where nlohmann's reader is stricter than the
// reading rule: a key that names no field is passed over together with its value, which
// need only be well-formed JSON (RFC 8259), so a number of any size (1e999) and an escape
// of a lone surrogate ("\ud800") pass. Nesting is followed with a stack, not recursion.
class Grammar {
public:
    explicit Grammar(std::string_view text) : text_(text) {}

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool eat(char c) {
        skip_space();
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // A string at the current position (after white space), escapes checked by form only.
    bool string() {
        if (!eat('"'))
            return false;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            const char e = peek();
            ++pos_;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++pos_)
                    if (!std::isxdigit(static_cast<unsigned char>(peek())))
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    // Any value at the current position (after white space).
    bool value() {
        std::vector<char> open; // '{' or '[' of each enclosing container
        for (;;) {
            skip_space();
            const char c = peek();
            bool ended = true; // a whole value was read
            if (c == '{' || c == '[') {
                ++pos_;
                skip_space();
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++pos_;
                } else {
                    open.push_back(c);
                    if (c == '{' && !(string() && eat(':')))
                        return false;
                    ended = false;
                }
            } else if (c == '"') {
                if (!string())
                    return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number())
                    return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            if (!ended)
                continue;
            // After a value: close containers, or go on to the next member.
            for (;;) {
                if (open.empty())
                    return true;
                const char container = open.back();
                if (eat(',')) {
                    if (container == '{' && !(string() && eat(':')))
                        return false;
                    break;
                }
                if (!eat(container == '{' ? '}' : ']'))
                    return false;
                open.pop_back();
            }
        }
    }

    std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }

private:
    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return pos_ > start;
    }
    bool number() {
        if (peek() == '-')
            ++pos_;
        if (peek() == '0')
            ++pos_;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++pos_;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!digits())
                return false;
        }
        return true;
    }
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The object form's fields, each key and value read by nlohmann; keys that name no field
// only by the grammar. Nothing when the text breaks the grammar or gives a field twice.
template <class T, std::size_t N>
std::optional<Json> fields_of_object(std::string_view text, const std::array<Field<T>, N>& fields) {
    Grammar g(text);
    if (!g.eat('{'))
        return std::nullopt;
    Json object = Json::object();
    g.skip_space();
    if (g.peek() == '}') {
        g.eat('}');
    } else {
        do {
            g.skip_space();
            const std::size_t key_start = g.pos();
            if (!g.string())
                return std::nullopt;
            // A key with a lone surrogate cannot be read, and names no field.
            const Json key = Json::parse(g.since(key_start), nullptr, false);
            if (!g.eat(':'))
                return std::nullopt;
            g.skip_space();
            const std::size_t value_start = g.pos();
            if (!g.value())
                return std::nullopt;
            const bool names_field =
                key.is_string() && std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
                    return f.name == key.get_ref<const std::string&>();
                });
            if (!names_field)
                continue;
            if (object.contains(key.get_ref<const std::string&>()))
                return std::nullopt;
            Json value = Json::parse(g.since(value_start), nullptr, false);
            if (value.is_discarded())
                return std::nullopt;
            object[key.get<std::string>()] = std::move(value);
        } while (g.eat(','));
        if (!g.eat('}'))
            return std::nullopt;
    }
    g.skip_space();
    if (!g.at_end())
        return std::nullopt;
    return object;
}

// nlohmann's parser skips a byte-order mark; a file that begins with one fails.
template <class T, std::size_t N>
std::optional<T> parse_file(std::string_view text, const std::array<Field<T>, N>& fields,
                            std::string_view struct_name) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    Grammar start(text);
    start.skip_space();
    std::optional<Json> value;
    if (start.peek() == '{') {
        value = fields_of_object(text, fields);
    } else {
        // Every element of the array form is a field, read strictly.
        Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
        if (!parsed.is_discarded())
            value = std::move(parsed);
    }
    if (!value)
        return std::nullopt;
    auto read = read_struct(*value, fields, struct_name);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

// Writers of one file take its lock, so two read-change-write cycles never interleave.
std::mutex& writer_lock(const std::string& name) {
    static std::mutex registry_mutex;
    static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>();
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[name];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

// One of the two files: the data folder held now (made when missing), the file's name.
struct Place {
    core::Fd dir;
    std::string name;
    fs::path shown; // the file's path, for messages
};

Result<Place> place_of(core::DataFolder& folder, const char* name) {
    auto dir = folder.current();
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    return Place{std::move(*dir), name, folder.path() / name};
}

// The entry `name` in `dir`, not followed where it is a link; none when it cannot be read.
std::optional<struct stat> entry_status(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

// What a load found: the record, and whether a file stood there that did not parse (so
// the record is the defaults while the file holds something else).
template <class T> struct Loaded {
    T record;
    bool unparsed = false;
};

template <class T, class Parse> Result<Loaded<T>> load_file(const Place& place, Parse parse) {
    // Any failure of the metadata query (absent, no access) gives the defaults.
    if (!entry_status(place.dir.get(), place.name))
        return Loaded<T>{};
    auto text = core::read_file_text_at(place.dir.get(), place.name);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto parsed = parse(*text);
    if (!parsed)
        return Loaded<T>{T{}, true};
    return Loaded<T>{std::move(*parsed), false};
}

// A file the next write would replace although it did not load (it does not parse or is
// no text): it is renamed to "<name>.unreadable-<UTC time>" first, with a warning, so
// nothing the user had is lost. The write is refused when the rename fails.
Result<void> keep_aside(const Place& place) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string aside = place.name + ".unreadable-" + stamp;
    for (int n = 2; entry_status(place.dir.get(), aside); ++n)
        aside = fmt::format("{}.unreadable-{}-{}", place.name, stamp, n);
    if (::renameat(place.dir.get(), place.name.c_str(), place.dir.get(), aside.c_str()) != 0)
        return std::unexpected(core::os_error_text(errno));
    core::log_warn("quilm_desktop_lib::settings",
                   "[settings] {} did not load and is replaced; the old file is kept as {}",
                   place.shown.string(), (place.shown.parent_path() / aside).string());
    return {};
}

// Before a write: a regular file at the path that does not load as the record goes aside.
template <class Parse> Result<void> keep_unloadable(const Place& place, Parse parse) {
    auto st = entry_status(place.dir.get(), place.name);
    if (!st || !S_ISREG(st->st_mode))
        return {};
    auto text = core::read_file_text_at(place.dir.get(), place.name);
    if (text && parse(*text))
        return {};
    return keep_aside(place);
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

Result<Settings> load_settings(core::DataFolder& folder) {
    auto place = place_of(folder, kSettingsFileName);
    if (!place)
        return std::unexpected(std::move(place.error()));
    auto loaded = load_file<Settings>(*place, parse_settings_file);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->record);
}
Result<Keybinds> load_keybinds(core::DataFolder& folder) {
    auto place = place_of(folder, kKeybindsFileName);
    if (!place)
        return std::unexpected(std::move(place.error()));
    auto loaded = load_file<Keybinds>(*place, parse_keybinds_file);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    Keybinds& keybinds = loaded->record;
    // A recording shortcut that is no shortcut could never be registered, and the front end
    // would start with none at all: the default stands in for it, the file keeps the text.
    if (!keybinds.micRecord.empty()) {
        if (auto parsed = parse_accelerator(keybinds.micRecord); !parsed) {
            static std::mutex warned_mutex;
            static std::set<std::string> warned; // one warning per text and run
            std::lock_guard lock(warned_mutex);
            if (warned.insert(keybinds.micRecord).second)
                core::log_warn("quilm_desktop_lib::settings",
                               "[settings] the recording shortcut {} in {} cannot be registered "
                               "({}); {} is used instead, and the file is kept",
                               core::Json(keybinds.micRecord).dump(), kKeybindsFileName,
                               core::Json(parsed.error()).dump(), Keybinds{}.micRecord);
            keybinds.micRecord = Keybinds{}.micRecord;
        }
    }
    return std::move(keybinds);
}

Result<void> save_settings(core::DataFolder& folder, const Settings& settings) {
    std::lock_guard lock(writer_lock(kSettingsFileName));
    auto place = place_of(folder, kSettingsFileName);
    if (!place)
        return std::unexpected(std::move(place.error()));
    if (auto kept = keep_unloadable(*place, parse_settings_file); !kept)
        return kept;
    return core::write_file_atomic_at(place->dir.get(), place->name, render_pretty(settings));
}

Result<void> set_keybind(core::DataFolder& folder, const std::string& name,
                         const std::string& accelerator) {
    std::lock_guard lock(writer_lock(kKeybindsFileName));
    auto place = place_of(folder, kKeybindsFileName);
    if (!place)
        return std::unexpected(std::move(place.error()));
    // The load comes first, so a read error wins over an unknown name.
    auto loaded = load_file<Keybinds>(*place, parse_keybinds_file);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    std::string Keybinds::*target = nullptr;
    for (const auto& field : kKeybindsFields)
        if (field.name == name)
            target = std::get<std::string Keybinds::*>(field.member);
    if (!target)
        return std::unexpected(fmt::format("Unknown keybind: {}", name));
    loaded->record.*target = accelerator;
    if (loaded->unparsed)
        if (auto kept = keep_aside(*place); !kept)
            return kept;
    return core::write_file_atomic_at(place->dir.get(), place->name, render_pretty(loaded->record));
}

} // namespace quilm::settings
