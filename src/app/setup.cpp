/*
 * Runs the shell's set-up hook in a fixed order: a start log line, the history database, the tray,
 * the main window's icon, the record button if settings ask for it, then the recordings clean-up.
 * The first failing step ends set-up and its status is returned, so later steps are skipped.
 * setup_app registers the keyboard grab before these steps. Only when they succeed does it start
 * removing the program an update replaced. The OS version comes from os-release text parsed here.
 */
#include "app/setup.hpp"

#include <charconv>
#include <system_error>

#include "app/window_commands.hpp"
#include "audio/recorder_folder.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"
#include "core/thread.hpp"
#include "database/history_db.hpp"
#include "manifest/app_description.hpp"
#include "permissions/permissions.hpp"
#include "settings/settings.hpp"
#include "shell/keyboard_grab.hpp"
#include "updater/install.hpp"

namespace quilm::app {

namespace {

// A fixed word in the start line; it is not read from the machine.
constexpr const char* kArchitecture = "x86_64";

// The value of `key` in os-release text, its quotes removed; empty when absent.
std::string release_field(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line need not end in a newline: npos takes the rest and leaves text empty.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The character right after the key must be '=', so key VERSION_ID skips 'VERSION_ID_X=1'
        // and 'VERSION=1'. The first matching line wins.
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        // Only matching outer quotes are removed: '"22.04"' gives 22.04, while '"22.04' stays as
        // written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

// Up to three dot-separated numbers, missing ones 0.
std::optional<std::string> semantic_version(std::string_view text) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (true) {
        if (count == 3)
            return std::nullopt;
        const auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        // The whole part must be digits: for '3a', ptr stops short of the end.
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size())
            return std::nullopt;
        ++count;
        if (dot == std::string_view::npos)
            break;
        text = text.substr(dot + 1);
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

void log_startup_line(const SetupSteps& steps) {
    // Checked first, so the os-release files and permission queries are read only when the line
    // will be written.
    if (!core::log_enabled(core::Level::Info))
        return;
    // A steps hook, when given, replaces reading the os-release files.
    const std::string version = steps.os_version ? steps.os_version() : os_version();
    core::log_info("quilm_desktop_lib", "[startup] Quilm {} on {} {} ({}); {}", steps.version,
                   os_type_word(), version, kArchitecture, permissions_summary());
}

void set_main_window_icon(shell::Shell& app) {
    // A missing window or a missing default icon leaves the window as it is; the result of
    // set_icon is ignored.
    shell::Window* window = app.find_window(kMainWindow);
    std::optional<core::Icon> icon = app.default_window_icon();
    if (window && icon)
        (void)window->set_icon(*icon);
}

// Loaded on the runtime while the main thread waits; any failure gives the defaults.
settings::Settings settings_or_defaults(const core::AppPaths& paths) {
    auto loaded =
        core::Runtime::global()
            .run_blocking_task([&] { return settings::load_settings(*paths.data_folder); })
            .await();
    // Both the task and the load must succeed; a failure of either falls back to
    // default_settings().
    if (loaded && *loaded)
        return **loaded;
    return settings::default_settings();
}

// The files are listed here, so recordings made after this moment are never touched. The
// clean-up holds the recordings folder while it runs, and reaches the files through it.
void start_recordings_cleanup(const core::AppPaths& paths) {
    // Without an existing recordings folder there is nothing to clean and no thread is started.
    auto folder = audio::existing_recorder_dir(paths);
    if (!folder)
        return;
    std::vector<std::filesystem::path> dirs = audio::allowed_recorder_dirs(**folder);
    std::vector<std::filesystem::path> files = audio::list_recordings(dirs);
    try {
        core::start_thread([files = std::move(files), dirs = std::move(dirs),
                            folder = std::move(*folder)]() mutable {
            audio::recordings_cleanup_thread_main(std::move(files), std::move(dirs));
        }).detach();
    } catch (const std::system_error& e) {
        // A clean-up thread that cannot be started stops the program rather than being skipped.
        core::stop_program("quilm_desktop_lib",
                           fmt::format("failed to spawn thread: {}", e.what()));
    }
}

} // namespace

// Gives 'microphone=<status> accessibility=<status>', each the status field of its permission
// query.
std::string permissions_summary() {
    return fmt::format("microphone={} accessibility={}",
                       permissions::microphone_permission_status().status,
                       permissions::accessibility_permission_status().status);
}

std::string_view os_type_word() {
#if defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

// Examples: VERSION_ID="22.04" gives 22.4.0, and VERSION_ID="abc" fails the number parse and is
// returned as written. Without VERSION_ID, BUILD_ID=rolling with VERSION_CODENAME=x gives 'Rolling
// Release (x)'.
std::string os_version_from_release(std::string_view os_release) {
    const std::string version_id = release_field(os_release, "VERSION_ID");
    if (!version_id.empty())
        return semantic_version(version_id).value_or(version_id);
    if (release_field(os_release, "BUILD_ID") == "rolling") {
        const std::string codename = release_field(os_release, "VERSION_CODENAME");
        return codename.empty() ? "Rolling Release" : fmt::format("Rolling Release ({})", codename);
    }
    return "Unknown";
}

std::string os_version() {
    // The first file that can be read decides, even if it lacks the fields; /usr/lib/os-release is
    // tried only when /etc/os-release cannot be read.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = core::read_file_text(path))
            return os_version_from_release(*text);
    return "Unknown";
}

SetupSteps default_setup_steps() {
    SetupSteps steps;
    static const manifest::EmbeddedAssets kNoAssets{};
    // A whole description is built without assets only to take its package version. This throws
    // std::invalid_argument when the release version is not a bare semantic version.
    steps.version = manifest::build_app_context(kNoAssets).package.version.text();
    steps.os_version = os_version;
    steps.build_tray = tray::build_status_icon_tray;
    return steps;
}

shell::Status setup_app_with(shell::Shell& app, const SetupSteps& steps) {
    log_startup_line(steps);
    const core::AppPaths& paths = app.paths();

    // The database error is wrapped into the status type; the tray step already returns one.
    if (auto r = database::init_database(paths.data_folder); !r)
        return std::unexpected(r.error());
    if (auto r = tray::setup_tray(app, steps.build_tray); !r)
        return r;
    set_main_window_icon(app);

    const settings::Settings settings = settings_or_defaults(paths);
    // The record button is shown only when the setting is on and the description created that
    // window.
    if (settings.showRecordButton && app.find_window(kRecordButtonWindow))
        if (auto r = show_record_button_window(app); !r)
            return r;

    // Runs after every step that can fail, so a failed set-up starts no clean-up thread.
    start_recordings_cleanup(paths);
    return {};
}

shell::Status setup_app(shell::Shell& app) {
    // Registered before the other steps, so the grab is in the shell's state even when a later
    // step fails.
    app.manage<shell::KeyboardGrab>(shell::make_keyboard_grab());
    auto status = setup_app_with(app, default_setup_steps());
    // Only a successful set-up removes the replaced program; a failed start leaves it in place.
    if (status) {
        // This program has started: the one an update replaced is no longer needed.
        try {
            core::start_thread([dir = app.paths().resource_dir] {
                updater::remove_previous_program(dir);
            }).detach();
        } catch (const std::system_error& e) {
            // Unlike the recordings clean-up, this failure only logs a warning, and set-up still
            // succeeds.
            core::log_warn("quilm_desktop_lib", "[update] cannot start the clean-up: {}", e.what());
        }
    }
    return status;
}

} // namespace quilm::app
