/*
 * Tests the settings module through its free functions and through the get_settings, get_keybinds,
 * set_settings and set_keybind commands that register_commands puts into a table. Each fixture
 * test gets a fresh temporary directory as its app data folder through a FakeContext, so files
 * never carry over between tests. Two literal texts pin the pretty file form, and later tests edit
 * them by find and replace to build inputs and expected outputs. Reads fall back to defaults when
 * a file is missing or does not parse, but a read or OS error is reported. Writes over a file that
 * does not parse first set the old bytes aside and log one warning, which a scoped log observer
 * collects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/fake_context.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "settings/settings.hpp"
#include "tests/support/temp_dir.hpp"

using quilm::test::TempDir;
using namespace quilm;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The exact bytes render_pretty gives for the default settings: two-space indent, fields in
// declaration order, no line break after the closing brace. The tests below replace pieces of this
// text by exact substring and fixed length, so its spacing must stay in step with the renderer.
const std::string kDefaultSettingsFile = "{\n"
                                         "  \"accentColor\": \"#6366f1\",\n"
                                         "  \"allowAnalytics\": true,\n"
                                         "  \"allowSounds\": true,\n"
                                         "  \"allowAutoUpdate\": true,\n"
                                         "  \"allowNotifications\": true,\n"
                                         "  \"notificationType\": \"system\",\n"
                                         "  \"showDockIcon\": true,\n"
                                         "  \"showTrayIcon\": true,\n"
                                         "  \"showRecordButton\": false,\n"
                                         "  \"startMinimized\": false,\n"
                                         "  \"quitOnWindowClose\": false,\n"
                                         "  \"theme\": \"system\",\n"
                                         "  \"liveTranscriptionEnabled\": false\n"
                                         "}";

// The same form for the three key bindings, in the order quit, reset, micRecord.
const std::string kDefaultKeybindsFile = "{\n"
                                         "  \"quit\": \"CmdOrCtrl+Q\",\n"
                                         "  \"reset\": \"CmdOrCtrl+R\",\n"
                                         "  \"micRecord\": \"Alt+M\"\n"
                                         "}";

// Binary mode, so the bytes land on disk unchanged; the temporary stream flushes and closes at the
// end of the statement.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes; if the file cannot be opened, the iterator range is empty and
// so is the result.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs commands the way the program does: SetUp fills the table, and call dispatches through
// run_command with a FakeContext whose paths lie under the temporary directory.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override { settings::register_commands(table); }

    // Turns the outcome into one comparable string: the answer as compact JSON, or "error: "
    // followed by the message.
    std::string call(const std::string& name, Json args = Json::object()) {
        // Seeded with an error, so a responder that is never called shows up as "error: no
        // answer".
        core::CommandResult out = std::unexpected(std::string("no answer"));
        core::CommandCall c{name, std::move(args),
                            core::Responder([&](core::CommandResult r) { out = std::move(r); }),
                            &app};
        // find is dereferenced unchecked, so name must be a command that register_commands put
        // into the table.
        core::run_command(*table.find(name), c);
        return out ? out->dump() : "error: " + out.error();
    }
    // The folder where settings.json and keybinds.json are expected directly, with no subfolder.
    fs::path data() const { return app.paths().app_data_dir; }
    // The same location as a DataFolder, for tests that mix command calls with direct load, save
    // and set_keybind calls.
    core::DataFolder& folder() const { return *app.paths().data_folder; }

    TempDir dir;
    core::CommandTable table;
    // Declared after dir because members initialise in declaration order, and the context builds
    // its paths under dir.path.
    core::FakeContext app{core::app_paths_under(dir.path, dir.path)};
};

} // namespace

TEST(SettingsFile, PrettyFormAndEscapes) {
    EXPECT_EQ(settings::render_pretty(settings::default_settings()), kDefaultSettingsFile);
    EXPECT_EQ(settings::render_pretty(settings::default_keybinds()), kDefaultKeybindsFile);
    settings::Keybinds k;
    k.quit = "a\tb\x01\xC3\xA9\"\\/\x7f\n\r\b\f";
    EXPECT_EQ(settings::render_pretty(k), "{\n  \"quit\": \"a\\tb\\u0001\xC3\xA9\\\"\\\\/\x7f"
                                          "\\n\\r\\b\\f\",\n"
                                          "  \"reset\": \"CmdOrCtrl+R\",\n"
                                          "  \"micRecord\": \"Alt+M\"\n}");
}

// Only success or failure is checked here. A file must be one JSON object, or a 13-element array
// in field order, with every field present once and of its exact type. Unknown keys are skipped
// whatever their value, even when repeated. Whitespace around the value is allowed, and nothing
// else may follow it.
TEST(SettingsFile, ParseRules) {
    const std::string good = kDefaultSettingsFile;
    std::string themed = good;
    // 17 is the length of "theme": "system" with its quotes, so only that pair changes.
    themed.replace(themed.find("\"theme\": \"system\""), 17, "\"theme\": \"dark\"");
    // Removes the first occurrence of line; the line must be present, because find would return
    // npos and erase would then throw.
    auto without = [&](const std::string& line) {
        std::string s = good;
        auto at = s.find(line);
        s.erase(at, line.size());
        return s;
    };
    struct Case {
        std::string text;
        bool parses;
    };
    // Each text is built inline from good or themed; the lambdas below make one targeted change
    // each.
    for (const auto& c : std::vector<Case>{
             {themed, true},
             {themed + " \n\t\r\n", true},
             {"\n " + themed, true},
             {R"({"extra":{"deep":[1,{"x":null}]},"extra":2,)" + themed.substr(1), true},
             {R"(["#000",true,true,true,true,"system",true,true,true,false,false,"dark",false])",
              true},
             {without("  \"theme\": \"system\",\n"), false},
             {R"({"Theme":"dark",)" + good.substr(1), true}, // unknown key passed over
             {without("  \"theme\": \"system\",\n") + "", false},
             {[&] {
                  // theme is missing, and a key that differs only in case does not stand in for
                  // it: keys match exactly.
                  std::string s = without("  \"theme\": \"system\",\n");
                  return R"({"Theme":"system",)" + s.substr(1);
              }(),
              false},
             {[&] {
                  std::string s = good;
                  // 25 is the length of the showRecordButton pair; a string "false" is refused
                  // where a boolean is required.
                  s.replace(s.find("\"showRecordButton\": false"), 25,
                            "\"showRecordButton\": \"false\"");
                  return s;
              }(),
              false},
             {[&] {
                  std::string s = good;
                  // null for a string field is refused, not read as the default.
                  s.replace(s.find("\"theme\": \"system\""), 17, "\"theme\": null");
                  return s;
              }(),
              false},
             {[&] {
                  std::string s = good;
                  // The number 1 is refused for a boolean field; there is no conversion to true.
                  s.replace(s.find("\"allowSounds\": true"), 19, "\"allowSounds\": 1");
                  return s;
              }(),
              false},
             {R"({"theme":"dark",)" + good.substr(1), false}, // a field given twice
             {good + "{}", false},
             {good + ",", false},
             {"\xEF\xBB\xBF" + good, false},
             {R"(["#000",true,true,true,true,"system",true,true,true,false,false,"dark"])", false},
             {R"(["#000",true,true,true,true,"system",true,true,true,false,false,"dark",false,1])",
              false},
             {"", false},
             {"null", false},
             {"{\"accentColor\": ", false},
             {"// comment\n" + good, false},
             // A key that names no field passes with any value the JSON grammar allows,
             // also one that nlohmann's reader refuses; a field's own value is read strictly.
             {R"({"big":1e999,)" + good.substr(1), true},
             {R"({"tiny":-0.0e-99999,"n":[0,-1.5E+3],)" + good.substr(1), true},
             {R"({"half":"\ud800","other":"\udc00x",)" + good.substr(1), true},
             {R"({"\ud800":true,)" + good.substr(1), true},
             {R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "," +
                  good.substr(1),
              true},
             {[&] {
                  std::string s = good;
                  // The same lone surrogate escape that passes in an unknown key above fails
                  // inside a known field, whose value is read strictly.
                  s.replace(s.find("\"theme\": \"system\""), 17, R"("theme": "\ud800")");
                  return s;
              }(),
              false},
             {R"({"x":01,)" + good.substr(1), false},
             {R"({"x":[1,],)" + good.substr(1), false},
             {R"({"x":"\q",)" + good.substr(1), false},
             {R"({"x":"\u12g4",)" + good.substr(1), false},
             {R"({"x":tru,)" + good.substr(1), false},
             {R"({"x":1.,)" + good.substr(1), false},
             {R"({"x":{"a"}},)" + good.substr(1), false},
             {"{\"x\":\"tab\there\"," + good.substr(1), false},
             {R"({"x":[)" + std::string(1000, '{') + "," + good.substr(1), false},
         }) {
        auto parsed = settings::parse_settings_file(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    }
    // After a successful parse the edited value is the one read back.
    EXPECT_EQ(settings::parse_settings_file(themed)->theme, "dark");
    // The array form holds for key bindings too; the third element is micRecord.
    EXPECT_EQ(settings::parse_keybinds_file(R"(["a","b","c"])")->micRecord, "c");
}

// Without files, both getters answer the defaults and create the data folder, but neither writes a
// file.
TEST_F(SettingsCommands, DefaultsWithoutAFile) {
    EXPECT_EQ(call("get_settings"),
              R"({"accentColor":"#6366f1","allowAnalytics":true,"allowSounds":true,)"
              R"("allowAutoUpdate":true,"allowNotifications":true,"notificationType":"system",)"
              R"("showDockIcon":true,"showTrayIcon":true,"showRecordButton":false,)"
              R"("startMinimized":false,"quitOnWindowClose":false,"theme":"system",)"
              R"("liveTranscriptionEnabled":false})");
    EXPECT_EQ(call("get_keybinds"),
              R"({"quit":"CmdOrCtrl+Q","reset":"CmdOrCtrl+R","micRecord":"Alt+M"})");
    EXPECT_TRUE(fs::is_directory(data()));
    EXPECT_FALSE(fs::exists(data() / "settings.json"));
    EXPECT_FALSE(fs::exists(data() / "keybinds.json"));
}

// A file that fails to parse reads as defaults and is left byte for byte unchanged by the read.
// Bytes that are not UTF-8, or a path that is a directory, give an error instead of defaults.
TEST_F(SettingsCommands, DamagedFilesGiveDefaultsAndStayUnchanged) {
    fs::create_directories(data());
    // Taken before any file exists, so it is the defaults answer the damaged files must match.
    const std::string defaults = call("get_settings");
    for (const std::string text : {
             R"({"accentColor":"#000"})",
             "{\"theme\": \"dark\"} x",
             "\xEF\xBB\xBF{}",
             "not json",
         }) {
        write(data() / "settings.json", text);
        EXPECT_EQ(call("get_settings"), defaults) << text;
        // A read never rewrites or moves a file that did not parse.
        EXPECT_EQ(read(data() / "settings.json"), text);
    }
    write(data() / "settings.json", "{\"theme\": \"\xff\"}");
    // The command and the free function report the same text; the command adds only the "error: "
    // prefix of call.
    EXPECT_EQ(call("get_settings"), "error: stream did not contain valid UTF-8");
    EXPECT_EQ(settings::load_settings(folder()).error(), "stream did not contain valid UTF-8");
    fs::remove(data() / "keybinds.json");
    // A directory in place of the file makes the read itself fail.
    fs::create_directory(data() / "keybinds.json");
    EXPECT_EQ(call("get_keybinds"), "error: Is a directory (os error 21)");
}

// set_settings takes the object form, drops the unknown key, renders the settings pretty and
// replaces whatever file was there.
TEST_F(SettingsCommands, SetSettingsWritesThePrettyFile) {
    Json s = Json::parse(R"({"accentColor":"tab\there \u0001 é","allowAnalytics":false,
        "allowSounds":true,"allowAutoUpdate":true,"allowNotifications":true,
        "notificationType":"system","showDockIcon":true,"showTrayIcon":true,
        "showRecordButton":true,"startMinimized":false,"quitOnWindowClose":false,
        "theme":"dark","liveTranscriptionEnabled":false,"unknown":[1,2]})");
    fs::create_directories(data());
    // A file that does not parse, so this write must set it aside.
    write(data() / "settings.json", R"({"old":"key"})");
    EXPECT_EQ(call("set_settings", {{"settings", s}}), "null");
    std::string expected = kDefaultSettingsFile;
    // 7 is the length of the default accent text; the expected file holds the escaped tab and
    // control byte, while the non-ASCII bytes stay raw.
    expected.replace(expected.find("#6366f1"), 7, "tab\\there \\u0001 \xC3\xA9");
    expected.replace(expected.find("\"allowAnalytics\": true"), 22, "\"allowAnalytics\": false");
    expected.replace(expected.find("\"showRecordButton\": false"), 25,
                     "\"showRecordButton\": true");
    expected.replace(expected.find("\"theme\": \"system\""), 17, "\"theme\": \"dark\"");
    EXPECT_EQ(read(data() / "settings.json"), expected);
    // One line break after the opening brace and one after each of the 13 fields; none after the
    // closing brace.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 14);
    EXPECT_EQ(settings::load_settings(folder())->showRecordButton, true);
    // The escaped accent reads back as the original string.
    EXPECT_EQ(Json::parse(call("get_settings"))["accentColor"], "tab\there \u0001 é");
    // No temporary file stays behind; the old file, which did not parse, is kept aside.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Two entries: the new file and the copy of the old one; the sort puts settings.json first.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    EXPECT_TRUE(names[1].starts_with("settings.json.unreadable-")) << names[1];
}

namespace {

// The settings module's warnings, gathered while this lives.
struct SettingsWarnings {
    // Guards lines, because the observer runs on whichever thread logs.
    std::mutex mutex;
    std::vector<std::string> lines;
    SettingsWarnings() {
        // The observer is global, so only one SettingsWarnings should be alive at a time; only
        // Warn records of the settings target are kept.
        core::set_log_observer(
            [this](core::Level level, std::string_view target, std::string_view m) {
                std::lock_guard lock(mutex);
                if (level == core::Level::Warn && target == "quilm_desktop_lib::settings")
                    lines.emplace_back(m);
            });
    }
    // Clears the observer so that later logging does not call into a destroyed object.
    ~SettingsWarnings() { core::set_log_observer(nullptr); }
};

} // namespace

// A write over a file that did not parse (from an older version without one key, or
// damaged) keeps that file aside first, with one warning; a file that parses is simply
// replaced, and a file that cannot be read stops set_keybind before anything is written.
TEST_F(SettingsCommands, WritesKeepAFileThatDidNotParse) {
    SettingsWarnings warned;
    std::vector<std::string>& warnings = warned.lines;
    // The defaults without their last field stand for a file from an older version; the ASSERT
    // makes sure it fails to parse, so the set-aside path runs.
    std::string older = kDefaultSettingsFile;
    const std::string newest = ",\n  \"liveTranscriptionEnabled\": false";
    older.erase(older.find(newest), newest.size());
    ASSERT_FALSE(settings::parse_settings_file(older));
    const Json settings_arg = settings::to_json(settings::default_settings());
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {"settings from an older version", "settings.json", older, true},
        {"damaged settings", "settings.json", "{\"theme\": \"dark\"", true},
        {"settings that are no text", "settings.json", "{\xff}", true},
        {"settings that parse", "settings.json", kDefaultSettingsFile, false},
        {"damaged key bindings", "keybinds.json", R"({"quit":"Q","reset":"R"})", true},
        {"key bindings that parse", "keybinds.json", kDefaultKeybindsFile, false},
    };
    // Each case starts from a data folder that holds only its file, then writes once through the
    // command that owns that file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        write(data() / c.file, c.text);
        warnings.clear();
        const bool of_settings = std::string(c.file) == "settings.json";
        const std::string command = of_settings ? "set_settings" : "set_keybind";
        // The settings are the defaults in object form; the keybind write sets quit to "Q".
        const Json args = of_settings ? Json{{"settings", settings_arg}}
                                      : Json{{"name", "quit"}, {"accelerator", "Q"}};
        EXPECT_EQ(call(command, args), "null");
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data()))
            if (entry.path().filename() != c.file)
                aside.push_back(entry.path());
        // Anything other than the target file is the copy set aside; there is exactly one when the
        // old file did not parse, and none when it did.
        ASSERT_EQ(aside.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(warnings.size(), c.kept ? 1u : 0u);
        if (!c.kept)
            continue;
        // The copy is named after the file plus ".unreadable-" and a suffix, and holds the old
        // bytes exactly.
        EXPECT_TRUE(aside[0].filename().string().starts_with(std::string(c.file) + ".unreadable-"));
        EXPECT_EQ(read(aside[0]), c.text);
        // The warning names the full path of the replaced file and of its copy.
        EXPECT_EQ(warnings[0], "[settings] " + (data() / c.file).string() +
                                   " did not load and is replaced; the old file is kept as " +
                                   aside[0].string());
        // The next write finds a file that parses: nothing more is kept or logged.
        EXPECT_EQ(call(command, args), "null");
        // The file plus the one earlier copy: the second write found a file that parses.
        EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 2);
        EXPECT_EQ(warnings.size(), 1u);
    }
}

// The 13-value array form is accepted. Each bad argument then gives an error prefixed with the
// argument and command names, and none of them changes the stored file, which keeps theme "dark"
// from the first call.
TEST_F(SettingsCommands, SetSettingsArgumentErrors) {
    Json full = Json::parse(R"(["#000",true,true,true,true,"system",true,true,true,false,false,
        "dark",false])");
    EXPECT_EQ(call("set_settings", {{"settings", full}}), "null");
    Json partial = settings::to_json(settings::default_settings());
    partial.erase("theme");
    Json wrong = settings::to_json(settings::default_settings());
    wrong["theme"] = 5;
    wrong["allowSounds"] = "yes";
    Json twelve = full;
    // Erasing index 12 drops the last element, leaving 12 of the required 13.
    twelve.erase(12);
    struct Case {
        Json args;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {Json::object(), "command set_settings missing required key settings"},
             {{{"settings", nullptr}}, "invalid type: null, expected struct Settings"},
             {{{"settings", partial}}, "missing field `theme`"},
             {{{"settings", wrong}}, "invalid type: string \"yes\", expected a boolean"},
             {{{"settings", twelve}},
              "invalid length 12, expected struct Settings with 13 elements"},
         })
        EXPECT_EQ(call("set_settings", c.args),
                  std::string("error: invalid args `settings` for command `set_settings`: ") +
                      c.error);
    EXPECT_EQ(settings::load_settings(folder())->theme, "dark");
}

// An empty accelerator is stored as given. Names match exactly, case and trailing blanks included,
// and an unknown name leaves the file untouched.
TEST_F(SettingsCommands, SetKeybindRules) {
    EXPECT_EQ(call("set_keybind", {{"name", "micRecord"}, {"accelerator", ""}}), "null");
    EXPECT_EQ(read(data() / "keybinds.json"),
              "{\n  \"quit\": \"CmdOrCtrl+Q\",\n  \"reset\": \"CmdOrCtrl+R\",\n"
              "  \"micRecord\": \"\"\n}");
    const std::string before = read(data() / "keybinds.json");
    for (const char* name : {"micrecord", "micRecord ", "", "Quit"}) {
        EXPECT_EQ(call("set_keybind", {{"name", name}, {"accelerator", "X"}}),
                  std::string("error: Unknown keybind: ") + name);
        EXPECT_EQ(read(data() / "keybinds.json"), before);
    }
    EXPECT_EQ(call("set_keybind", {{"name", "quit"}}),
              "error: invalid args `accelerator` for command `set_keybind`: command set_keybind "
              "missing required key accelerator");

    // A damaged file: the other two take their defaults.
    write(data() / "keybinds.json", R"({"quit":"Q","reset":"R"})");
    // The file lacks micRecord, so it does not parse; the write keeps nothing from it, and the
    // other two bindings take their defaults.
    EXPECT_EQ(call("set_keybind", {{"name", "reset"}, {"accelerator", "Ctrl+É"}}), "null");
    EXPECT_EQ(call("get_keybinds"),
              R"({"quit":"CmdOrCtrl+Q","reset":"Ctrl+É","micRecord":"Alt+M"})");

    // A read error wins over an unknown name, and nothing is written.
    write(data() / "keybinds.json", "\xff");
    // The read fails before the name is looked at, so the answer is the read error and the file
    // keeps its byte.
    EXPECT_EQ(call("set_keybind", {{"name", "nope"}, {"accelerator", "X"}}),
              "error: stream did not contain valid UTF-8");
    EXPECT_EQ(read(data() / "keybinds.json"), "\xff");
}

// Three writers each update their own binding 60 times while a reader keeps parsing the file.
// Every read must parse, and at the end each binding must hold its last value, so no update may be
// lost to another writer's.
TEST_F(SettingsCommands, ConcurrentKeybindWritersLoseNothing) {
    constexpr int kRounds = 60;
    std::vector<std::thread> writers;
    for (const char* name : {"quit", "reset", "micRecord"})
        writers.emplace_back([this, name] {
            for (int i = 0; i < kRounds; ++i)
                ASSERT_TRUE(settings::set_keybind(folder(), name, name + std::to_string(i)));
        });
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
    // Before the first write there is no file, and the default text stands in for it.
    readers.emplace_back([&] {
        while (!stop)
            ASSERT_TRUE(settings::parse_keybinds_file(
                core::read_file_text(data() / "keybinds.json").value_or(kDefaultKeybindsFile)));
    });
    for (auto& t : writers)
        t.join();
    // Set only after all writers have joined, so the reader overlaps every write.
    stop = true;
    for (auto& t : readers)
        t.join();
    auto last = std::to_string(kRounds - 1);
    EXPECT_EQ(settings::load_keybinds(folder()).value(),
              (settings::Keybinds{"quit" + last, "reset" + last, "micRecord" + last}));
}

// A data folder below a regular file cannot be created; load, set_keybind and save each report the
// OS error and do not fall back.
TEST(SettingsPaths, FolderThatCannotBeMade) {
    TempDir dir;
    write(dir.path / "file", "x");
    core::DataFolder below(dir.path / "file" / "data");
    EXPECT_EQ(settings::load_settings(below).error(), "Not a directory (os error 20)");
    EXPECT_EQ(settings::set_keybind(below, "quit", "Q").error(), "Not a directory (os error 20)");
    EXPECT_EQ(settings::save_settings(below, {}).error(), "Not a directory (os error 20)");
}

// A stored recording shortcut that cannot be registered would leave the program with no
// shortcut after a restart: Alt+M stands in for it, with one warning however often the
// bindings are read, and the file keeps what the user had.
TEST_F(SettingsCommands, AnUnusableRecordingShortcutLoadsAsAltMAndTheFileIsKept) {
    // A micRecord value that parse_accelerator refuses is answered as Alt+M, with one warning over
    // three reads. A valid value, or an empty one, which means no shortcut, comes back unchanged
    // with no warning. A read never rewrites the file.
    fs::create_directories(data());
    SettingsWarnings warned;
    std::vector<std::string>& warnings = warned.lines;
    struct Case {
        const char* stored;
        const char* answered;
        const char* warning; // empty: none
    };
    const Case cases[] = {
        {"Alt+M\\n", "Alt+M",
         R"([settings] the recording shortcut "Alt+M\n" in keybinds.json cannot be registered )"
         R"(("invalid shortcut \"Alt+M\n\": not a key name"); Alt+M is used instead, and the )"
         R"(file is kept)"},
        {"Ctrl+F99999999999", "Alt+M",
         R"([settings] the recording shortcut "Ctrl+F99999999999" in keybinds.json cannot be )"
         R"(registered ("invalid shortcut \"Ctrl+F99999999999\": not a key name"); Alt+M is used )"
         R"(instead, and the file is kept)"},
        {"Alt", "Alt+M",
         R"([settings] the recording shortcut "Alt" in keybinds.json cannot be registered )"
         R"(("invalid shortcut \"Alt\": no key after the modifiers"); Alt+M is used instead, and )"
         R"(the file is kept)"},
        {"Ctrl+Shift+F5", "Ctrl+Shift+F5", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // quit holds an escaped line break and passes through unchecked; the case's value is
        // spliced raw into the JSON text, so its \n is a JSON escape.
        const std::string file = std::string(R"({"quit": "Ctrl+\n", "reset": "CmdOrCtrl+R", )") +
                                 R"("micRecord": ")" + c.stored + "\"}";
        write(data() / "keybinds.json", file);
        warnings.clear();
        // Json(...).dump() escapes the expected value the way the command's answer does.
        const std::string answer =
            std::string(R"({"quit":"Ctrl+\n","reset":"CmdOrCtrl+R","micRecord":)") +
            Json(c.answered).dump() + "}";
        // Repeated reads of the same file log nothing more after the first warning.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(call("get_keybinds"), answer);
        EXPECT_EQ(read(data() / "keybinds.json"), file);
        if (*c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], c.warning);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    // Another binding changed: the file keeps the stored recording shortcut, not Alt+M.
    write(data() / "keybinds.json", R"({"quit": "Q", "reset": "R", "micRecord": "Alt+M\n"})");
    // set_keybind writes the bindings as stored, not the Alt+M substitute, so micRecord keeps its
    // raw value.
    EXPECT_EQ(call("set_keybind", {{"name", "quit"}, {"accelerator", "Ctrl+Q"}}), "null");
    EXPECT_EQ(settings::parse_keybinds_file(read(data() / "keybinds.json"))->micRecord, "Alt+M\n");
}
