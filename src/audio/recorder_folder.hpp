// The recordings folder "mic-recorder" and the guarded delete, the only way the program
// removes an audio file: whatever path it is given, it deletes nothing but a regular .wav
// file inside an allowed recorder folder. Paths are passed as path objects throughout, so
// a file whose name is not valid UTF-8 is still found and deleted; texts of paths are for
// messages and log lines only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.hpp"

namespace quilm::audio {

inline constexpr const char* kRecorderSubdir = "mic-recorder";

// The application-data folder joined with "mic-recorder", created with its parents.
// Error: "cannot create {}: {}".
std::expected<std::filesystem::path, std::string> recorder_dir(const core::AppPaths& paths);

// The base joined with "mic-recorder" in canonical form; none when that fails (it does
// not exist, for one).
std::optional<std::filesystem::path> recorder_subdir(const std::filesystem::path& base);

// The canonical recorder folders of the application-data and the local application-data
// folder that exist, sorted by path and without duplicates.
std::vector<std::filesystem::path> allowed_recorder_dirs(const core::AppPaths& paths);

// Whether the name's extension is "wav" in any ASCII letter case.
bool has_wav_extension(const std::filesystem::path& path);

// One folder's listing, entry by entry, in the file system's order.
class FolderListing {
public:
    virtual ~FolderListing() = default;
    // The next entry's path, the error of an entry that cannot be read, or none at the end.
    virtual std::optional<std::expected<std::filesystem::path, std::error_code>> next() = 0;
};
using OpenFolderListing =
    std::function<std::expected<std::unique_ptr<FolderListing>, std::error_code>(
        const std::filesystem::path& dir)>;
// The operating system's listing of a folder.
std::expected<std::unique_ptr<FolderListing>, std::error_code>
open_folder_listing(const std::filesystem::path& dir);

// Every entry of the folders whose name ends in .wav (any case), sub-folders not
// entered. Problems are logged and skipped: a folder that cannot be listed, and each
// entry that cannot be read, while the rest of its folder is still listed.
std::vector<std::filesystem::path> list_recordings(const std::vector<std::filesystem::path>& dirs);
std::vector<std::filesystem::path> list_recordings(const std::vector<std::filesystem::path>& dirs,
                                                   const OpenFolderListing& open);

// Deletes a recording file after these checks, in order: a path whose metadata cannot be
// read counts as already deleted; it is canonicalised ("canonicalize failed: {}"); it
// lies inside an allowed folder by whole components ("outside allowed recorder dir(s):
// {}"); its extension is wav ("refusing to delete non-wav file: {}"); it is a regular
// file ("not a regular file: {}"); then it is removed ("remove failed: {}").
std::expected<void, std::string>
safe_delete_recording(const std::filesystem::path& path,
                      const std::vector<std::filesystem::path>& allowed_dirs);

// The guarded delete for each file; each failure is logged as "[audio] Cleanup failed: {}".
void cleanup_recordings(const std::vector<std::filesystem::path>& files,
                        const std::vector<std::filesystem::path>& allowed_dirs);

// The start-up clean-up thread's body: it owns both lists and ends after one pass.
void recordings_cleanup_thread_main(std::vector<std::filesystem::path> files,
                                    std::vector<std::filesystem::path> allowed_dirs);

} // namespace quilm::audio
