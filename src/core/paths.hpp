// The per-user folders of the application, resolved once from the environment and
// passed to whoever needs them (so tests give their own).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/data_folder.hpp"

namespace quilm::core {

inline constexpr const char* kAppIdentifier = "com.norvalstead.quilm";

struct AppPaths {
    std::filesystem::path app_data_dir;   // settings, history, install id, recordings
    std::filesystem::path local_data_dir; // second recordings folder, logs
    std::filesystem::path log_dir;
    std::filesystem::path resource_dir; // beside the executable
    // The data folder at `app_data_dir` (also the local one on this platform), held by a
    // descriptor once opened: every file of the process there is reached from it. Shared
    // by every copy of these paths.
    std::shared_ptr<DataFolder> data_folder;
};

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier, for both the
// roaming and the local folder; the log folder "logs" inside it; the resource folder is
// the executable's own folder.
std::expected<AppPaths, std::string> resolve_app_paths();

// Paths rooted at one folder, for tests; the data folder is opened at its first use.
AppPaths app_paths_under(const std::filesystem::path& data_root,
                         const std::filesystem::path& resource_dir);

std::expected<std::filesystem::path, std::string> executable_dir();

} // namespace quilm::core
