// The recordings folder "mic-recorder" and the guarded delete, the only way the program
// removes an audio file: whatever path it is given, it deletes nothing but a regular .wav
// file inside an allowed recorder folder. Paths are passed as path objects throughout, so
// a file whose name is not valid UTF-8 is still found and deleted; texts of paths are for
// messages and log lines only. The recordings folder is held open, and its files are
// reached through that descriptor, never by the data folder's path.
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

// "mic-recorder" in the data folder held now, open: `path` ("/proc/{pid}/fd/N") reaches
// it through this process's descriptor, for this process and the recogniser it starts,
// for as long as the folder is held. A chunk file is written there by name through `fd`.
struct RecorderFolder {
    core::Fd fd;
    std::filesystem::path path;
};

// The recordings folder, made private (created 0700 when missing, never through a link).
// Error: "cannot create {}: {}" (the data folder's path joined with "mic-recorder").
std::expected<std::shared_ptr<const RecorderFolder>, std::string>
recorder_dir(const core::AppPaths& paths);

// The recordings folder when it is there (as `recorder_dir` opens it, but never made).
std::optional<std::shared_ptr<const RecorderFolder>>
existing_recorder_dir(const core::AppPaths& paths);

// The folders inside which chunk files may be deleted, for a recording or the clean-up
// that holds `folder`: that folder, as it reaches it.
std::vector<std::filesystem::path> allowed_recorder_dirs(const RecorderFolder& folder);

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
// lies inside an allowed folder (canonicalised too) by whole components ("outside allowed
// recorder dir(s): {}"); its extension is wav ("refusing to delete non-wav file: {}"); it
// is a regular file ("not a regular file: {}"); then it is removed ("remove failed: {}").
// The file is looked at and removed through the allowed folder as it was given (the
// descriptor's path of a folder held), never by its canonical path.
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
