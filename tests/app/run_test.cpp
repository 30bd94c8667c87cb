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

// The data folder behind the user's own link: a link put in its place after the start
// checked it changes nothing, the history, settings, install id and log go on into the
// folder the start opened, and the other folder keeps its modes.
TEST(Run, TheProcessWorksFromTheDataFolderItOpenedAtStart) {
    TempDir dir{"run"};
    const fs::path data = dir.path / "com.norvalstead.quilm";
    const fs::path checked = dir.path / "kept-elsewhere";
    const fs::path other = dir.path / "home-folder";
    fs::create_directories(checked);
    fs::create_directories(other);
    std::ofstream(other / "notes.txt") << "notes";
    fs::permissions(other, fs::perms(0755));
    fs::permissions(other / "notes.txt", fs::perms(0644));
    fs::create_directory_symlink(checked, data);
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    const std::string before = snapshot(other);
    int code = app::run({nullptr, [&](shell::ShellConfig config) {
                             const core::AppPaths& paths = config.paths;
                             const fs::path swapped = dir.path / "swapped";
                             fs::create_directory_symlink(other, swapped);
                             fs::rename(swapped, data);
                             core::log_info("quilm_desktop_lib", "[startup] after the swap");
                             database::HistoryDb db;
                             EXPECT_TRUE(db.init(paths.data_folder));
                             EXPECT_TRUE(settings::save_settings(*paths.data_folder, {}));
                             EXPECT_TRUE(install_id::read_or_create_install_id(*paths.data_folder));
                             return 0;
                         }});
    core::configure_logging({});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log_lines_with(checked / "logs" / "quilm.log", "[startup] after the swap"), 1);
    for (const char* name : {"quilm.db", "settings.json", "install_id"})
        EXPECT_TRUE(fs::exists(checked / name)) << name;
    EXPECT_EQ(snapshot(other), before);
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
