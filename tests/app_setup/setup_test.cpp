/*
 * Tests app::setup_app_with against a fake shell, a fake tray builder and a temporary data folder.
 * Each test builds a SetupHarness, which registers the "main" and "record-button" windows, sets
 * the shell icon, pins the version and OS version, and creates the data folder. Tests then add a
 * settings file, injected window failures or a failing tray builder before calling run().
 * LogCapture installs a log observer for its own lifetime. The checks cover the startup log line,
 * failures that end the start before later steps, the tray and icon, the record button and
 * background removal of leftover recordings.
 */
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "app/setup.hpp"
#include "core/log.hpp"
#include "settings/settings.hpp"
#include "shell/fake_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tray/fake_tray.hpp"

using namespace quilm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quilm::test::TempDir;

namespace {

// A single RGBA pixel, so a test can compare the exact bytes main receives with a fresh call.
core::Icon small_icon() {
    core::Icon icon;
    icon.width = icon.height = 1;
    icon.rgba = {9, 8, 7, 255};
    return icon;
}

// A fake shell with both windows and the default icon, over a folder of its own.
struct SetupHarness {
    TempDir dir{"setup"};
    shell::FakeShell app{core::app_paths_under(dir.path / "data", dir.path / "res")};
    shell::FakeWindow& main = app.add_window("main", true);
    shell::FakeWindow& button = app.add_window("record-button");
    tray::FakeTrayBuilder tray;
    app::SetupSteps steps;

    SetupHarness() {
        app.icon = small_icon();
        // With a known monitor, placing the button calls current_monitor and then set_position; a
        // test resets this to take the path without set_position.
        button.monitor = shell::Monitor{0, 0, 1920, 1080, 1.0};
        steps.version = "4.7.67";
        // A fixed OS version makes the startup line exact: "on linux 12.0.0".
        steps.os_version = [] { return std::string("12.0.0"); };
        steps.build_tray = tray.builder();
        // The data folder must exist before write_settings opens settings.json in it, and before
        // tests place quilm.db there.
        fs::create_directories(app.paths().app_data_dir);
    }

    void write_settings(std::string_view text) {
        // Binary mode writes the text byte for byte, including the case that is not valid UTF-8.
        std::ofstream(app.paths().app_data_dir / "settings.json", std::ios::binary) << text;
    }
    shell::Status run() { return app::setup_app_with(app, steps); }
};

// The records logged while it lives.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::tuple<core::Level, std::string, std::string>> records;
    LogCapture() {
        // The observer appends under the mutex, and tests hold the same lock while reading
        // records, so a log call from another thread cannot race the read.
        core::set_log_observer([this](core::Level l, std::string_view t, std::string_view m) {
            std::lock_guard lock(mutex);
            records.emplace_back(l, std::string(t), std::string(m));
        });
    }
    // Clearing the observer stops it from calling into this object after it is destroyed.
    ~LogCapture() { core::set_log_observer(nullptr); }
};

} // namespace

TEST(SetupApp, WritesTheStartupLineFirst) {
    LogCapture log;
    // The capture starts before the harness, so the startup line must come before anything logged
    // during construction.
    SetupHarness h;
    ASSERT_TRUE(h.run());
    std::lock_guard lock(log.mutex);
    ASSERT_FALSE(log.records.empty());
    const auto& [level, target, message] = log.records.front();
    EXPECT_EQ(level, core::Level::Info);
    EXPECT_EQ(target, "quilm_desktop_lib");
    EXPECT_EQ(message, "[startup] Quilm 4.7.67 on linux 12.0.0 (x86_64); "
                       "microphone=not-applicable accessibility=not-applicable");
    EXPECT_EQ(app::default_setup_steps().version, "4.7.67");
}

TEST(SetupApp, OsVersionFromTheReleaseFile) {
    // A VERSION_ID is padded to three numeric parts ("22.04" gives "22.4.0"); four parts or
    // non-numeric text are kept as they are. Quotes and a trailing \r are removed.
    // BUILD_ID=rolling gives "Rolling Release", with any codename added in parentheses. A key that
    // only ends in VERSION_ID, or empty text, gives "Unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"
         "VERSION_CODENAME=bookworm\nID=debian\n",
         "12.0.0"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "22.4.0"},
        {"VERSION_ID=3.19.1\r\n", "3.19.1"},
        {"VERSION_ID='2024.1'\n", "2024.1.0"},
        {"VERSION_ID=\"1.2.3.4\"\n", "1.2.3.4"},
        {"VERSION_ID=\"bookworm/sid\"\n", "bookworm/sid"},
        {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\nID=arch\n", "Rolling Release"},
        {"BUILD_ID=rolling\nVERSION_CODENAME=kali-rolling\n", "Rolling Release (kali-rolling)"},
        {"MY_VERSION_ID=5\nNAME=x\n", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(app::os_version_from_release(text), expected) << text;
    // Only non-empty is checked, since the real value depends on the host.
    EXPECT_FALSE(app::os_version().empty());
}

TEST(SetupApp, ADatabaseFailureEndsTheStartBeforeTheTray) {
    SetupHarness h;
    // A directory at the database path makes the open fail, and the later checks require that no
    // tray, TrayState or main window call followed.
    fs::create_directories(h.app.paths().app_data_dir / "quilm.db");
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("unable to open database file"), std::string::npos) << r.error();
    EXPECT_EQ(*h.tray.builds, 0);
    EXPECT_EQ(h.app.state<tray::TrayState>(), nullptr);
    EXPECT_TRUE(h.main.calls.empty());
}

TEST(SetupApp, ATrayFailureEndsTheStart) {
    SetupHarness h;
    h.tray.failure = "no tray host";
    // The builder is fetched again after failure is set, so run uses the failing one.
    h.steps.build_tray = h.tray.builder();
    EXPECT_EQ(h.run().error(), "no tray host");
    EXPECT_TRUE(h.main.calls.empty());
}

TEST(SetupApp, BuildsTheTrayAndGivesMainItsIcon) {
    SetupHarness h;
    // A refused icon does not end the start: run succeeds and set_icon is still the only call on
    // main.
    h.main.failures["set_icon"] = "icon refused";
    ASSERT_TRUE(h.run());
    EXPECT_EQ(*h.tray.builds, 1);
    ASSERT_NE(h.app.state<tray::TrayState>(), nullptr);
    EXPECT_EQ(h.main.calls, std::vector<std::string>{"set_icon"});

    SetupHarness accepted;
    ASSERT_TRUE(accepted.run());
    ASSERT_TRUE(accepted.main.icon);
    EXPECT_EQ(accepted.main.icon->rgba, small_icon().rgba);
}

TEST(SetupApp, TheRecordButtonFollowsTheSettings) {
    settings::Settings on = settings::default_settings();
    on.showRecordButton = true;
    struct Case {
        std::string settings_file; // empty: none
        std::vector<std::string> calls;
    };
    // No file, malformed JSON, bytes that are not UTF-8 and the default settings all leave the
    // button untouched; only showRecordButton=true places and shows it.
    const Case cases[] = {
        {"", {}},
        {"{ not json", {}},
        {"\xff\xfe\x00", {}},
        {settings::render_pretty(settings::default_settings()), {}},
        {settings::render_pretty(on), {"current_monitor", "set_position", "show"}},
    };
    for (const auto& c : cases) {
        SetupHarness h;
        if (!c.settings_file.empty())
            h.write_settings(c.settings_file);
        ASSERT_TRUE(h.run()) << c.settings_file;
        EXPECT_EQ(h.button.calls, c.calls) << c.settings_file;
        EXPECT_EQ(h.button.visible, !c.calls.empty());
    }
}

TEST(SetupApp, PlacingOrShowingTheRecordButtonCanEndTheStart) {
    settings::Settings on = settings::default_settings();
    on.showRecordButton = true;
    {
        SetupHarness h;
        h.write_settings(settings::render_pretty(on));
        // The error ends the start before show, so the button stays hidden.
        h.button.failures["set_position"] = "move refused";
        EXPECT_EQ(h.run().error(), "move refused");
        EXPECT_FALSE(h.button.visible);
    }
    {
        SetupHarness h;
        h.write_settings(settings::render_pretty(on));
        h.button.failures["show"] = "show refused";
        EXPECT_EQ(h.run().error(), "show refused");
    }
    {
        // An unknown monitor: shown where it was created.
        SetupHarness h;
        h.write_settings(settings::render_pretty(on));
        // Without a monitor, set_position is skipped.
        h.button.monitor.reset();
        ASSERT_TRUE(h.run());
        EXPECT_EQ(h.button.calls, (std::vector<std::string>{"current_monitor", "show"}));
    }
}

TEST(SetupApp, LeftoverRecordingsAreRemovedInTheBackground) {
    SetupHarness h;
    const fs::path folder = h.app.paths().app_data_dir / "mic-recorder";
    fs::create_directories(folder / "nested");
    // "OLD.WAV" and "chunk_0.wav" must both go; the text file and the .wav in the subfolder must
    // stay.
    const fs::path wavs[] = {folder / "chunk_0.wav", folder / "OLD.WAV"};
    for (const auto& wav : wavs)
        std::ofstream(wav) << "RIFF";
    std::ofstream(folder / "notes.txt") << "keep";
    std::ofstream(folder / "nested" / "deep.wav") << "RIFF";

    ASSERT_TRUE(h.run());
    // Removal happens in the background, so the test polls for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((fs::exists(wavs[0]) || fs::exists(wavs[1])) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(wavs[0]));
    EXPECT_FALSE(fs::exists(wavs[1]));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "nested" / "deep.wav"));
}
