// The permission, key-watcher and install-id commands.
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "core/fake_context.hpp"
#include "core/fs.hpp"
#include "fnwatcher/fnwatcher.hpp"
#include "install_id/install_id.hpp"
#include "permissions/permissions.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;
namespace fs = std::filesystem;
using quilm::test::TempDir;

namespace {

// Looks the command up by name and runs it with a placeholder argument object. A missing command
// is recorded as a test failure and returned as an error rather than dereferenced. The responder
// stores the answer, and the answer is read right after run_command returns, so every command
// tested here must answer before run_command returns.
core::CommandResult run(const core::CommandTable& table, const std::string& name,
                        core::CommandContext* context = nullptr) {
    const core::CommandBody* body = table.find(name);
    EXPECT_NE(body, nullptr) << name;
    if (!body)
        return std::unexpected(std::string("no such command"));
    std::optional<core::CommandResult> answer;
    core::CommandCall call{name, core::Json{{"unused", 1}},
                           core::Responder([&](core::CommandResult r) { answer = r; })};
    call.context = context;
    core::run_command(*body, call);
    return *answer;
}

// Turns both outcomes into one comparable string: a success gives its JSON text, and a failure
// gives "error: " plus the message. For example, a refused start gives "error: FnWatcher is only
// available on macOS".
std::string dump(const core::CommandResult& r) {
    return r ? r->dump() : "error: " + r.error();
}

// Reads the whole file in binary mode, so line ends are compared byte for byte; a file that cannot
// be opened reads as an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches lower-case hex only, with '4' starting the third group and 8, 9, a or b starting the
// fourth. Upper case, braces or a prefix all fail the match.
const std::regex kLowerV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

} // namespace

// Runs each permission command with no context and expects a constant record.
TEST(PermissionCommands, AnswerTheirFixedRecords) {
    core::CommandTable table;
    permissions::register_commands(table);
    // Only open_microphone_settings answers "not-determined" with an error text.
    // open_accessibility_settings reports the input-monitoring type, not accessibility.
    const std::pair<const char*, const char*> cases[] = {
        {"check_microphone_permission",
         R"({"status":"not-applicable","permission_type":"microphone","prompt_shown":null,"error":null})"},
        {"request_microphone_permission",
         R"({"status":"not-applicable","permission_type":"microphone","prompt_shown":null,"error":null})"},
        {"open_microphone_settings",
         R"({"status":"not-determined","permission_type":"microphone","prompt_shown":false,"error":"Microphone permission is requested when recording starts"})"},
        {"check_accessibility_permission",
         R"({"status":"not-applicable","permission_type":"accessibility","prompt_shown":null,"error":null})"},
        {"request_accessibility_permission",
         R"({"status":"not-applicable","permission_type":"accessibility","prompt_shown":null,"error":null})"},
        {"open_accessibility_settings",
         R"({"status":"not-applicable","permission_type":"input-monitoring","prompt_shown":false,"error":null})"},
        {"probe_fn_watcher_permission",
         R"({"status":"not-applicable","permission_type":"input-monitoring","prompt_shown":null,"error":null})"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(dump(run(table, name)), expected) << name;
    // The count check means the module registers these seven commands and nothing more.
    EXPECT_EQ(table.names().size(), std::size(cases));
}

TEST(FnWatcherCommands, StatusReportsTheProgramFile) {
    TempDir dir{"perm"};
    // Status resolves the watcher program under the resource folder given here, so the temp folder
    // decides "available".
    core::FakeContext app(core::app_paths_under(dir.path / "data", dir.path / "res"));
    core::CommandTable table;
    fnwatcher::register_commands(table);

    // No program file exists yet, so available is false.
    EXPECT_EQ(dump(run(table, "get_fn_watcher_status", &app)),
              R"({"running":false,"available":false,"last_event_time":null})");
    const fs::path program = dir.path / "res" / "resources" / "fnwatcher" / "FnWatcher-x64";
    // The program path is derived as res/resources/fnwatcher/FnWatcher-x64.
    EXPECT_EQ(fnwatcher::fn_watcher_path(dir.path / "res"), program);
    fs::create_directories(program.parent_path());
    // A plain file is written and not marked executable; status then reports it available.
    std::ofstream(program) << "#!/bin/sh\n";
    EXPECT_EQ(dump(run(table, "get_fn_watcher_status", &app)),
              R"({"running":false,"available":true,"last_event_time":null})");

    // Stopping with nothing started succeeds and answers null.
    EXPECT_EQ(dump(run(table, "stop_fn_watcher")), "null");
    // Start is refused twice in a row, and the later status shows the refusals left running false.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(dump(run(table, "start_fn_watcher")),
                  "error: FnWatcher is only available on macOS");
    // Both answer null, with success.
    EXPECT_EQ(dump(run(table, "open_keyboard_settings")), "null");
    EXPECT_EQ(dump(run(table, "get_fn_key_usage")), "null");
    EXPECT_EQ(dump(run(table, "get_fn_watcher_status", &app)),
              R"({"running":false,"available":true,"last_event_time":null})");
}

// Works on the process-wide watcher state: a stop only ends a recorded child when the running flag
// is set.
TEST(FnWatcherCommands, StopEndsARunningWatcherOnlyWhenMarkedRunning) {
    // A real sleeping child gives a live process id that the stop can end.
    auto child = core::Child::start(core::ProcessCommand("/bin/sleep")
                                        .arg("30")
                                        .stdout_mode(core::Stdio::Pipe)
                                        .stderr_mode(core::Stdio::Pipe));
    ASSERT_TRUE(child) << child.error();
    {
        // Not running: a recorded child is left alone.
        auto state = fnwatcher::fn_watcher_state().lock();
        (*state)->child.emplace(std::move(*child));
        (*state)->last_event_time = 42;
    }
    // The stop succeeds, but the child is still recorded and try_wait shows it has not exited.
    ASSERT_TRUE(fnwatcher::stop_fn_watcher());
    {
        auto state = fnwatcher::fn_watcher_state().lock();
        ASSERT_TRUE((*state)->child);
        EXPECT_EQ((*state)->child->try_wait().value(), std::nullopt);
        (*state)->running = true;
    }
    // The id is read before the second stop, because that stop drops the child from the state.
    std::uint32_t pid;
    {
        auto state = fnwatcher::fn_watcher_state().lock();
        pid = (*state)->child->id();
    }
    // With running set, the stop ends the child, drops it and clears running.
    ASSERT_TRUE(fnwatcher::stop_fn_watcher());
    {
        auto state = fnwatcher::fn_watcher_state().lock();
        EXPECT_FALSE((*state)->running);
        EXPECT_FALSE((*state)->child);
        // The stop keeps last_event_time. The test then resets it because the state outlives this
        // test.
        EXPECT_EQ((*state)->last_event_time, 42);
        (*state)->last_event_time.reset();
    }
    // Ended and reaped by the stop: the id names no process any more.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
}

TEST(FnWatcherCommandsDeathTest, APoisonedStateAnswersThePoisonText) {
    // In a child process: the poison mark would stay for the rest of this one.
    EXPECT_EXIT(
        {
            try {
                // The exception is thrown while the lock is held, so the guard is released during
                // unwinding. Afterwards both calls must return the same poison text.
                auto state = fnwatcher::fn_watcher_state().lock();
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
            auto status = fnwatcher::get_fn_watcher_status("/nonexistent");
            auto stop = fnwatcher::stop_fn_watcher();
            const bool ok = !status && !stop &&
                            status.error() == "poisoned lock: another task failed inside" &&
                            stop.error() == status.error();
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Accepted identifiers come back with surrounding whitespace trimmed and are otherwise unchanged.
// The file is left exactly as it was.
TEST(InstallId, AcceptedFormsAreAnsweredAsTheyStand) {
    struct Case {
        std::string content;
        std::string answer;
    };
    // The accepted forms are upper case, whitespace-padded, braced, a lower-case "urn:uuid:"
    // prefix, 32 digits with no hyphens in mixed case, and all zeros.
    const Case cases[] = {
        {"0F8FAD5B-D9CB-469F-A165-70867728950E\n", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"  0f8fad5b-d9cb-469f-a165-70867728950e \t\r\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
         "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"0f8fad5bd9cb469fa16570867728950E", "0f8fad5bd9cb469fa16570867728950E"},
        // Any version and variant is accepted.
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
    };
    // Each case gets a fresh folder, so no identifier from an earlier case is read.
    for (const auto& c : cases) {
        TempDir dir{"perm"};
        const fs::path file = dir.path / "install_id";
        std::ofstream(file, std::ios::binary) << c.content;
        core::DataFolder folder(dir.path);
        auto id = install_id::read_or_create_install_id(folder);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(*id, c.answer);
        // The full content, trailing line end included, must be unchanged.
        EXPECT_EQ(file_text(file), c.content) << "the file is not rewritten";
    }
}

// A rejected or empty file is replaced by a fresh lower-case version 4 identifier, written with no
// line end.
TEST(InstallId, AnythingElseIsReplacedByANewLowerCaseV4) {
    // The upper-case "URN:UUID:" prefix is rejected while the lower-case one is accepted. The last
    // case holds bytes that are not valid UTF-8.
    const std::string cases[] = {
        "",
        "   \n",
        "0f8fad5b-d9cb-469f-a165-70867728950",  // one digit short
        "0f8fad5bd-9cb-469f-a165-70867728950e", // hyphen out of place
        "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e",  // no closing brace
        "0f8fad5g-d9cb-469f-a165-70867728950e",   // not hexadecimal
        "0f8fad5b-d9cb-469f-a165-70867728950e x", // trailing text
        std::string("\xff\xfe", 2),
    };
    for (const auto& content : cases) {
        TempDir dir{"perm"};
        const fs::path file = dir.path / "install_id";
        std::ofstream(file, std::ios::binary) << content;
        core::DataFolder folder(dir.path);
        auto id = install_id::read_or_create_install_id(folder);
        ASSERT_TRUE(id) << id.error();
        EXPECT_TRUE(std::regex_match(*id, kLowerV4)) << *id;
        EXPECT_EQ(file_text(file), *id) << "written with no line end";
    }
}

TEST(InstallId, IsMadeWithItsFolderOnceAndKept) {
    TempDir dir{"perm"};
    // The data folder does not exist yet; the command must create it along with the file.
    core::FakeContext app(core::app_paths_under(dir.path / "roaming", dir.path));
    core::CommandTable table;
    install_id::register_commands(table);
    auto first = run(table, "install_id", &app);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->is_string());
    EXPECT_TRUE(std::regex_match(first->get<std::string>(), kLowerV4));
    EXPECT_EQ(file_text(app.paths().app_data_dir / "install_id"), first->get<std::string>());
    // The second call reads the stored file and answers the same identifier.
    EXPECT_EQ(dump(run(table, "install_id", &app)), first->dump());

    // Concurrent first calls agree on one identifier.
    TempDir other{"perm"};
    core::DataFolder other_folder(other.path);
    // Eight threads race on an empty folder, and all must come back with one identifier.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back(
            [&] { id = install_id::read_or_create_install_id(other_folder).value(); });
    for (auto& t : threads)
        t.join();
    for (const auto& id : ids)
        EXPECT_EQ(id, ids.front());
}

// Failures are answered as the OS error text followed by the errno number in parentheses.
TEST(InstallId, FolderAndWriteFailuresAreAnswered) {
    TempDir dir{"perm"};
    std::ofstream(dir.path / "plain") << "x";
    // A folder cannot be created below a regular file, which gives error 20.
    core::DataFolder below_a_file(dir.path / "plain" / "sub");
    auto folder = install_id::read_or_create_install_id(below_a_file);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Not a directory (os error 20)");

    // A folder where the file belongs can be neither read nor replaced.
    fs::create_directory(dir.path / "install_id");
    // A directory named install_id can be neither read as the identifier nor written over, which
    // gives error 21.
    core::DataFolder data(dir.path);
    auto write = install_id::read_or_create_install_id(data);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "Is a directory (os error 21)");
}
