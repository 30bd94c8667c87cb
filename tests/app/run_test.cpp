#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "app/run.hpp"
#include "audio/recorder_folder.hpp"
#include "chunking/chunker.hpp"
#include "core/log.hpp"
#include "database/history_db.hpp"
#include "install_id/install_id.hpp"
#include "settings/settings.hpp"
#include "shell/start_theme.hpp"
#include "tests/support/as_other_user.hpp"
#include "tests/support/as_plain_owner.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unwritable.hpp"

#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace {

// A path and the mode bits (permissions, set-id and sticky) it must have.
struct ModeCase {
    std::filesystem::path path;
    unsigned mode;
};

void expect_modes(std::initializer_list<ModeCase> cases) {
    for (const ModeCase& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
}

// How many lines of the log file hold `text`.
int log_lines_with(const std::filesystem::path& log, const std::string& text) {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

} // namespace

using namespace quilm;
using quilm::test::TempDir;

TEST(Run, ADescriptionThatFailsEndsWithExitCode101) {
    TempDir dir{"run"};
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    bool shell_ran = false;
    testing::internal::CaptureStderr();
    int code = app::run({[]() -> manifest::AppDescription { throw std::runtime_error("bad"); },
                         [&](shell::ShellConfig) {
                             shell_ran = true;
                             return 0;
                         }});
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_FALSE(shell_ran);
    EXPECT_NE(err.find("the generated application description failed during creation"),
              std::string::npos);
}

TEST(Run, HandsTheDescriptionAndServicesToTheShell) {
    TempDir dir{"run"};
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    shell::ShellConfig seen;
    int code = app::run({nullptr, [&](shell::ShellConfig c) {
                             seen = std::move(c);
                             return 7;
                         }});
    EXPECT_EQ(code, 7);
    EXPECT_EQ(seen.description.product_name, "Quilm");
    EXPECT_EQ(seen.description.package.version.text(), "4.7.67");
    ASSERT_EQ(seen.description.windows.size(), 2u);
    EXPECT_EQ(seen.description.windows[0].label, "main");
    EXPECT_FALSE(seen.description.windows[1].visible);
    EXPECT_EQ(seen.paths.log_dir, dir.path / "com.norvalstead.quilm" / "logs");
    ASSERT_FALSE(seen.services.empty());
    EXPECT_EQ(seen.services.front()->name(), "log");
    // Services keep their fixed order.
    auto order = app::platform_service_order();
    std::size_t pos = 0;
    for (const auto& s : seen.services) {
        while (pos < order.size() && order[pos] != s->name())
            ++pos;
        EXPECT_LT(pos, order.size()) << s->name();
    }
}

// The files of the data folder hold the dictated history and the recordings: every folder
// is the user's alone (0700) and every file too (0600), also under the usual umask 022,
// and a data folder that an earlier version left open is tightened at start-up.
TEST(Run, TheDataFolderAndEveryFileInItArePrivate) {
    namespace fs = std::filesystem;
    TempDir dir{"run"};
    const fs::path data = dir.path / "com.norvalstead.quilm";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0755));
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    const mode_t saved_umask = ::umask(022);
    int code =
        app::run({nullptr, [&](shell::ShellConfig config) {
                      const core::AppPaths& paths = config.paths;
                      core::log_info("quilm_desktop_lib", "[startup] a line for the file");
                      database::HistoryDb db;
                      EXPECT_TRUE(db.init(paths.data_folder));
                      EXPECT_TRUE(settings::save_settings(*paths.data_folder, {}));
                      EXPECT_TRUE(settings::set_keybind(*paths.data_folder, "quit", "Q"));
                      EXPECT_TRUE(install_id::read_or_create_install_id(*paths.data_folder));
                      auto recorder = audio::recorder_dir(paths);
                      if (!recorder) {
                          ADD_FAILURE() << recorder.error();
                          return 1;
                      }
                      auto [tx, rx] = core::make_channel<chunking::ChunkMessage>();
                      chunking::ChunkerContext chunker{std::make_shared<std::atomic<bool>>(false),
                                                       *recorder,
                                                       "rec",
                                                       0,
                                                       16000,
                                                       std::move(tx)};
                      chunking::write_chunk(chunker, std::vector<float>(1600, 0.1f));
                      return 0;
                  }});
    ::umask(saved_umask);
    core::configure_logging({});
    EXPECT_EQ(code, 0);
    expect_modes({ModeCase{data, 0700}, ModeCase{data / "logs", 0700},
                  ModeCase{data / "logs" / "quilm.log", 0600}, ModeCase{data / "quilm.db", 0600},
                  ModeCase{data / "settings.json", 0600}, ModeCase{data / "keybinds.json", 0600},
                  ModeCase{data / "install_id", 0600}, ModeCase{data / "mic-recorder", 0700},
                  ModeCase{data / "mic-recorder" / "rec-0000.wav", 0600}});
}

// Folders and files an earlier version (or the web view, under the usual umask) left open
// are tightened at start-up, all the way down; a link is never followed, so what it points
// to outside keeps its mode.
TEST(Run, EverythingAnEarlierRunLeftOpenInTheDataFolderIsTightened) {
    namespace fs = std::filesystem;
    TempDir dir{"run"};
    const fs::path data = dir.path / "com.norvalstead.quilm";
    const fs::path web = data / "EBWebView";
    fs::create_directories(web / "WebKitCache" / "Version 16" / "Records");
    const fs::path outside = dir.path / "outside.txt";
    std::ofstream(outside) << "not ours to change";
    std::ofstream(web / "WebKitCache" / "Version 16" / "salt") << "salt";
    std::ofstream(data / "settings.json") << "{}";
    std::ofstream(web / "tool") << "#!/bin/sh\n";
    fs::create_symlink(outside, web / "link");
    for (const fs::path& p : {data, web, web / "WebKitCache", web / "WebKitCache" / "Version 16",
                              web / "WebKitCache" / "Version 16" / "Records"})
        fs::permissions(p, fs::perms(0755));
    for (const fs::path& p :
         {outside, web / "WebKitCache" / "Version 16" / "salt", data / "settings.json"})
        fs::permissions(p, fs::perms(0644));
    fs::permissions(web / "tool", fs::perms(0755));
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    int code = app::run({nullptr, [&](shell::ShellConfig) { return 0; }});
    core::configure_logging({});
    EXPECT_EQ(code, 0);
    expect_modes({ModeCase{data, 0700}, ModeCase{web, 0700}, ModeCase{web / "WebKitCache", 0700},
                  ModeCase{web / "WebKitCache" / "Version 16" / "Records", 0700},
                  ModeCase{web / "WebKitCache" / "Version 16" / "salt", 0600},
                  ModeCase{data / "settings.json", 0600}, ModeCase{web / "tool", 0700},
                  ModeCase{outside, 0644}});
}

// A folder its owner could not read is tightened at the first start, so no start warns
// of it; the data folder, which is the app and the local data folder at once, is walked
// once, so what cannot be tightened is warned of once per start.
TEST(Run, TheDataFolderIsWalkedOnceAndWhatShutItsOwnerOutIsTightened) {
    namespace fs = std::filesystem;
    TempDir dir{"run"};
    const fs::path data = dir.path / "com.norvalstead.quilm";
    const fs::path storage = data / "EBWebView" / "storage";
    const fs::path log = data / "logs" / "quilm.log";
    fs::create_directories(storage);
    fs::permissions(storage, fs::perms(0000));
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    int code = 1;
    ASSERT_TRUE(test::as_plain_owner([&] {
        code = app::run({nullptr, [&](shell::ShellConfig) { return 0; }});
    }));
    core::configure_logging({});
    fs::permissions(storage, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(code, 0);
    expect_modes({ModeCase{storage, 0700}});
    EXPECT_EQ(log_lines_with(log, "cannot make"), 0);

    // A file whose mode cannot be changed stays as it is, and is named once.
    const fs::path stuck = data / "stuck.txt";
    std::ofstream(stuck) << "immutable";
    fs::permissions(stuck, fs::perms(0644));
    Unwritable immutable(stuck);
    if (::chmod(stuck.c_str(), 0600) == 0)
        GTEST_SKIP() << "no immutable files here: every mode can be changed";
    code = app::run({nullptr, [&](shell::ShellConfig) { return 0; }});
    core::configure_logging({});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log_lines_with(log, "[startup] cannot make " + data.string() + " private: " +
                                      stuck.string() + ": Operation not permitted (os error 1)"),
              1);
}

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 64201;

// Every entry under `dir` with its owner, mode and (for a file) contents, links not
// followed: what a start must leave as it is.
std::string snapshot(const fs::path& dir) {
    std::ostringstream out;
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        out << p.string() << ' ' << st.st_uid << ' ' << std::oct << (st.st_mode & 07777) << std::dec
            << ' ' << st.st_size;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            out << ' ' << std::string(std::istreambuf_iterator<char>(in), {});
        }
        out << '\n';
    }
    return out.str();
}

} // namespace

// Another user's folder behind the data folder's link (open to all, a history and a log
// link of the user's there), or a link another user made: the start ends with a message and
// a line on standard error naming the folder and why, the shell never runs, and nothing is
// written there, nor into the user's file the log link names.
TEST(Run, ADataFolderThatFailsTheCheckIsNeverUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder or link needs root";
    struct Case {
        const char* what;
        bool others_link;
        bool others_folder;
        const char* why;
    };
    for (const Case& c : {Case{"a link to another user's folder", false, true,
                               "Operation not permitted (os error 1)"},
                          Case{"a link another user made", true, false,
                               "Too many levels of symbolic links (os error 40)"}}) {
        SCOPED_TRACE(c.what);
        TempDir dir{"run"};
        TempDir planted{"run-planted"};
        const fs::path data = dir.path / "com.norvalstead.quilm";
        const fs::path mine = dir.path / "my-notes.txt";
        std::ofstream(mine) << "the user's own file";
        fs::create_directories(planted.path / "logs");
        std::ofstream(planted.path / "quilm.db") << "";
        fs::create_symlink(mine, planted.path / "logs" / "quilm.log");
        for (const fs::path& p : {planted.path, planted.path / "logs", planted.path / "quilm.db"})
            fs::permissions(p, fs::perms(0777));
        if (c.others_folder) {
            for (const fs::path& p :
                 {planted.path, planted.path / "logs", planted.path / "quilm.db",
                  planted.path / "logs" / "quilm.log"}) {
                ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0);
            }
        }
        fs::create_directory_symlink(planted.path, data);
        if (c.others_link) {
            ASSERT_EQ(::lchown(data.c_str(), kOtherUser, kOtherUser), 0);
        }
        const std::string before = snapshot(planted.path);
        ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
        bool shell_ran = false;
        // No display: the message is shown only on a desktop (the startup desktop test).
        ::unsetenv("DISPLAY");
        testing::internal::CaptureStderr();
        const int code = app::run({nullptr, [&](shell::ShellConfig) {
                                       shell_ran = true;
                                       return 0;
                                   }});
        const std::string err = testing::internal::GetCapturedStderr();
        core::log_info("quilm_desktop_lib", "[startup] a line after the refusal");
        core::configure_logging({});
        EXPECT_EQ(code, 1);
        EXPECT_FALSE(shell_ran);
        EXPECT_NE(err.find("error while running the application: the data folder " + data.string() +
                           " cannot be used: " + c.why + "\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(snapshot(planted.path), before);
        std::ifstream in(mine);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file");
    }
}

// The rows of the history in the folder at `dir`, by id, as another opening of it reads them.
bool history_has(const fs::path& dir, const std::string& id) {
    if (!fs::exists(dir / "quilm.db"))
        return false;
    database::HistoryDb db;
    if (!db.init(dir))
        return false;
    auto row = db.get_transcription_by_id(id);
    return row && *row;
}

database::TranscriptionRecord row(const std::string& id) {
    database::TranscriptionRecord r;
    r.id = id;
    r.text = "dictated as " + id;
    r.created_at = 1;
    return r;
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The user's data folder link points into a shared sticky folder, at a place that is gone;
// another user puts a link of its own there, to a folder of the user's: the start ends with
// the message naming the data folder and why, the shell never runs, and the folder the
// planted link names is neither used nor changed.
TEST(Run, ALinkAnotherUserPutInsideTheDataFoldersLinkIsNeverFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's link needs root";
    TempDir dir{"run"};
    fs::permissions(dir.path, fs::perms(0755));
    const fs::path shared = dir.path / "shared";
    const fs::path home = dir.path / "home";
    const fs::path data = dir.path / "share" / "com.norvalstead.quilm";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directories(home / "Documents");
    std::ofstream(home / "Documents" / "letter.txt") << "the user's letter";
    fs::permissions(home, fs::perms(0755));
    fs::create_directories(data.parent_path());
    fs::create_directory_symlink(shared / "quilm-data", data);
    ASSERT_TRUE(test::as_other_user(
        kOtherUser, [&] { return ::symlink(home.c_str(), (shared / "quilm-data").c_str()) == 0; }));
    const std::string before = snapshot(home);
    ::setenv("XDG_DATA_HOME", (dir.path / "share").c_str(), 1);
    ::unsetenv("DISPLAY");
    bool shell_ran = false;
    testing::internal::CaptureStderr();
    const int code = app::run({nullptr, [&](shell::ShellConfig) {
                                   shell_ran = true;
                                   return 0;
                               }});
    const std::string err = testing::internal::GetCapturedStderr();
    core::configure_logging({});
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(shell_ran);
    EXPECT_NE(err.find("error while running the application: the data folder " + data.string() +
                       " cannot be used: Too many levels of symbolic links (os error 40)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(snapshot(home), before);
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// After the start another user puts a folder of its own at the data folder's path, with a
// recording's name in its recordings folder that is a second name of a file of its own:
// nothing is written there (not the recording, the history, the settings, the install id,
// the start theme or the log), the web views' path still leads to the folder held, and the
// log says why the folder at the path is not used.
TEST(Run, AFolderAnotherUserPutsAtTheDataFoldersPathGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root";
    TempDir dir{"run"};
    TempDir planted{"run-planted"};
    TempDir other_home{"run-other-home"};
    const fs::path data = dir.path / "com.norvalstead.quilm";
    const fs::path held = dir.path / "held-aside";
    const fs::path listener = other_home.path / "listening.wav";
    std::ofstream(listener) << "";
    fs::create_directories(planted.path / "mic-recorder");
    fs::create_directories(planted.path / "EBWebView");
    fs::create_hard_link(listener, planted.path / "mic-recorder" / "rec-0000.wav");
    for (const fs::path& p : {planted.path, planted.path / "mic-recorder",
                              planted.path / "EBWebView", other_home.path, listener}) {
        ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    }
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    const std::string before = snapshot(planted.path);
    std::string web_path;
    int code = app::run({nullptr, [&](shell::ShellConfig config) {
                             const core::AppPaths& paths = config.paths;
                             database::HistoryDb db;
                             EXPECT_TRUE(db.init(paths.data_folder));
                             auto recorder = audio::recorder_dir(paths);
                             EXPECT_TRUE(recorder);
                             fs::rename(data, held);
                             fs::create_directory_symlink(planted.path, data);
                             auto [tx, rx] = core::make_channel<chunking::ChunkMessage>();
                             if (auto later = audio::recorder_dir(paths)) {
                                 chunking::ChunkerContext chunker{
                                     std::make_shared<std::atomic<bool>>(false),
                                     *later,
                                     "rec",
                                     0,
                                     16000,
                                     std::move(tx)};
                                 chunking::write_chunk(chunker, std::vector<float>(1600, 0.25f));
                             }
                             EXPECT_TRUE(db.insert_transcription(row("after")));
                             EXPECT_TRUE(settings::save_settings(*paths.data_folder, {}));
                             EXPECT_TRUE(settings::set_keybind(*paths.data_folder, "quit", "Q"));
                             EXPECT_TRUE(install_id::read_or_create_install_id(*paths.data_folder));
                             EXPECT_TRUE(shell::write_start_theme(*paths.data_folder, "dark"));
                             core::log_info("quilm_desktop_lib", "[startup] after the swap");
                             web_path = fs::canonical(paths.data_folder->shared_path()).string();
                             return 0;
                         }});
    core::configure_logging({});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(snapshot(planted.path), before);
    EXPECT_EQ(file_text(listener), "") << "the other user heard the recording";
    EXPECT_EQ(web_path, held.string());
    EXPECT_TRUE(fs::exists(held / "mic-recorder" / "rec-0000.wav"));
    EXPECT_TRUE(history_has(held, "after"));
    for (const char* name : {"settings.json", "keybinds.json", "install_id", "start-theme"})
        EXPECT_TRUE(fs::exists(held / name)) << name;
    EXPECT_EQ(log_lines_with(held / "logs" / "quilm.log", "[startup] after the swap"), 1);
    EXPECT_EQ(log_lines_with(held / "logs" / "quilm.log",
                             "[data] the data folder " + data.string() +
                                 " cannot be used: Operation not permitted (os error 1)"),
              1);
}

// The data folder moved aside, replaced by another folder (as a sync tool does), or removed
// while the program runs: what is dictated and saved after the change, and the log, go on in
// the one folder at the data folder's path (made again when gone, 0700); what was saved
// before stays where it was. No message or log line names the folder by its descriptor.
TEST(Run, AfterTheDataFolderMovesEverythingGoesOnInTheFolderAtItsPath) {
    enum class Change { MovedAside, Replaced, Removed };
    for (Change change : {Change::MovedAside, Change::Replaced, Change::Removed}) {
        SCOPED_TRACE(static_cast<int>(change));
        TempDir dir{"run"};
        const fs::path data = dir.path / "com.norvalstead.quilm";
        const fs::path aside = dir.path / "moved-aside";
        ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
        std::string unloadable_line;
        core::set_log_observer([&](core::Level, std::string_view, std::string_view message) {
            if (message.find("did not load") != std::string_view::npos)
                unloadable_line = message;
        });
        int code =
            app::run({nullptr, [&](shell::ShellConfig config) {
                          const core::AppPaths& paths = config.paths;
                          database::HistoryDb db;
                          EXPECT_TRUE(db.init(paths.data_folder));
                          EXPECT_TRUE(db.insert_transcription(row("before")));
                          // A read connection opened in the folder before the change.
                          auto read_before = db.get_transcription_by_id("before");
                          EXPECT_TRUE(read_before && *read_before);
                          settings::Settings before;
                          before.theme = "light";
                          EXPECT_TRUE(settings::save_settings(*paths.data_folder, before));
                          core::log_info("quilm_desktop_lib", "[startup] before the change");
                          if (change == Change::Removed) {
                              fs::remove_all(data);
                          } else {
                              fs::rename(data, aside);
                          }
                          if (change == Change::Replaced) {
                              fs::create_directory(data);
                              std::ofstream(data / "settings.json") << "{ not settings";
                          }
                          EXPECT_TRUE(db.insert_transcription(row("after")));
                          // The reads follow the history to the folder at the path.
                          auto old_row = db.get_transcription_by_id("before");
                          auto new_row = db.get_transcription_by_id("after");
                          EXPECT_TRUE(old_row && !*old_row);
                          EXPECT_TRUE(new_row && *new_row);
                          settings::Settings after;
                          after.theme = "dark";
                          EXPECT_TRUE(settings::save_settings(*paths.data_folder, after));
                          EXPECT_TRUE(settings::set_keybind(*paths.data_folder, "quit", "Q"));
                          core::log_info("quilm_desktop_lib", "[startup] after the change");
                          return 0;
                      }});
        core::set_log_observer(nullptr);
        core::configure_logging({});
        EXPECT_EQ(code, 0);
        expect_modes({ModeCase{data, 0700}});
        EXPECT_TRUE(history_has(data, "after"));
        EXPECT_FALSE(history_has(data, "before"));
        EXPECT_EQ(settings::parse_settings_file(file_text(data / "settings.json"))->theme, "dark");
        EXPECT_TRUE(fs::exists(data / "keybinds.json"));
        const fs::path log = data / "logs" / "quilm.log";
        EXPECT_EQ(log_lines_with(log, "[startup] after the change"), 1);
        EXPECT_EQ(log_lines_with(log, "[data] the data folder " + data.string() +
                                          " is another folder now"),
                  1);
        EXPECT_EQ(log_lines_with(log, "/proc/"), 0);
        if (change == Change::Replaced) {
            EXPECT_EQ(unloadable_line.find("/proc/"), std::string::npos) << unloadable_line;
            EXPECT_NE(unloadable_line.find((data / "settings.json").string()), std::string::npos)
                << unloadable_line;
        }
        if (change != Change::Removed) {
            EXPECT_TRUE(history_has(aside, "before"));
            EXPECT_FALSE(history_has(aside, "after"));
            EXPECT_EQ(settings::parse_settings_file(file_text(aside / "settings.json"))->theme,
                      "light");
            EXPECT_EQ(log_lines_with(aside / "logs" / "quilm.log", "[startup] after the change"),
                      0);
        }
    }
}

// The process's umask is private from the start on: what it creates later, and what a
// process it starts then creates (a web process that replaces a crashed one), is the
// user's alone even under the usual umask 022.
TEST(Run, WhatTheProcessAndItsChildrenCreateLaterIsPrivate) {
    TempDir dir{"run"};
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    const mode_t saved_umask = ::umask(022);
    const fs::path data = dir.path / "com.norvalstead.quilm";
    int code = app::run({nullptr, [&](shell::ShellConfig) {
                             fs::create_directory(data / "made-here");
                             std::ofstream(data / "made-here" / "file") << "x";
                             const std::string child =
                                 "mkdir '" + (data / "made-by-child").string() + "' && echo x > '" +
                                 (data / "made-by-child" / "file").string() + "'";
                             EXPECT_EQ(std::system(child.c_str()), 0);
                             return 0;
                         }});
    ::umask(saved_umask);
    core::configure_logging({});
    EXPECT_EQ(code, 0);
    expect_modes({ModeCase{data / "made-here", 0700}, ModeCase{data / "made-here" / "file", 0600},
                  ModeCase{data / "made-by-child", 0700},
                  ModeCase{data / "made-by-child" / "file", 0600}});
}
