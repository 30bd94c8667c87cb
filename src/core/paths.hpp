// The per-user folders of the application, resolved once from the environment and
// passed to whoever needs them (so tests give their own).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quilm::core {

inline constexpr const char* kAppIdentifier = "com.norvalstead.quilm";

struct AppPaths {
    std::filesystem::path app_data_dir;   // settings, history, install id, recordings
    std::filesystem::path local_data_dir; // second recordings folder, logs
    std::filesystem::path log_dir;
    std::filesystem::path resource_dir; // beside the executable
    // The data folder as the start opened and checked it ("/proc/self/fd/N"): this
    // process's own files there are opened through it, so a folder or link put in its
    // place later is never used. Empty where no start opened it (tests).
    std::filesystem::path opened_data_dir;

    // Where this process opens the files of the data folder; `app_data_dir` names it in
    // messages.
    const std::filesystem::path& data_dir() const {
        return opened_data_dir.empty() ? app_data_dir : opened_data_dir;
    }
};

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier, for both the
// roaming and the local folder; the log folder "logs" inside it; the resource folder is
// the executable's own folder.
std::expected<AppPaths, std::string> resolve_app_paths();

// Paths rooted at one folder, for tests.
AppPaths app_paths_under(const std::filesystem::path& data_root,
                         const std::filesystem::path& resource_dir);

std::expected<std::filesystem::path, std::string> executable_dir();

} // namespace quilm::core
