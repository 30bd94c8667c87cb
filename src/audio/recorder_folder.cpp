/*
 * Opens the recordings folder under the data folder as a held descriptor, lists the .wav entries
 * of given folders, and deletes files only through the guarded delete. open_recorder_dir backs
 * both recorder_dir, which creates the folder, and existing_recorder_dir, which does not. The
 * folder's path is taken from its descriptor, and allowed_recorder_dirs hands back that path as
 * the only allowed folder. list_recordings walks each folder through a FolderListing that can be
 * swapped out. cleanup_recordings passes each listed file to safe_delete_recording, which
 * canonicalises the file and every allowed folder, then removes the file through the allowed
 * folder's path as it was given.
 */
#include "audio/recorder_folder.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace quilm::audio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quilm_desktop_lib::audio";

// Whether `path` lies inside `dir`: the folder's components are a leading part of the
// path's own, so "mic-recorder2" is not inside "mic-recorder".
bool path_starts_with(const fs::path& path, const fs::path& dir) {
    // The path iterator moves in step with the folder's, so a path with fewer components than the
    // folder fails at path.end(). A path equal to the folder, such as "/run/d" against "/run/d",
    // returns true.
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (p == path.end() || *p != *d)
            return false;
    }
    return true;
}

} // namespace

namespace {

std::expected<std::shared_ptr<const RecorderFolder>, std::string>
open_recorder_dir(const core::AppPaths& paths, bool create) {
    // An error from the data folder or from opening the subfolder is passed on as its text;
    // recorder_dir wraps it in a message, and existing_recorder_dir drops it.
    auto data = paths.data_folder->current();
    if (!data)
        return std::unexpected(data.error());
    auto dir = core::open_private_folder_at(data->get(), kRecorderSubdir, create);
    if (!dir)
        return std::unexpected(dir.error());
    auto folder = std::make_shared<RecorderFolder>();
    // The path is read from the descriptor before the descriptor is moved into the folder; in the
    // other order it would be read from the moved-out descriptor.
    folder->path = core::shared_descriptor_path(dir->get());
    folder->fd = std::move(*dir);
    return folder;
}

} // namespace

std::expected<std::shared_ptr<const RecorderFolder>, std::string>
recorder_dir(const core::AppPaths& paths) {
    auto folder = open_recorder_dir(paths, true);
    if (!folder)
        return std::unexpected(fmt::format(
            "cannot create {}: {}", core::path_text_lossy(paths.app_data_dir / kRecorderSubdir),
            folder.error()));
    return folder;
}

std::optional<std::shared_ptr<const RecorderFolder>>
existing_recorder_dir(const core::AppPaths& paths) {
    auto folder = open_recorder_dir(paths, false);
    if (!folder)
        return std::nullopt;
    return std::move(*folder);
}

std::vector<fs::path> allowed_recorder_dirs(const RecorderFolder& folder) {
    // Only the descriptor's path is allowed, so every guarded delete reaches files through the
    // held folder.
    return {folder.path};
}

bool has_wav_extension(const fs::path& path) {
    // extension() includes the dot; a name that is only ".wav" has none.
    const fs::path extension = path.extension();
    const auto& ext = extension.native();
    // Any length but four, as in ".wave" or ".wa", is rejected before the letters are compared;
    // "Take.WAV" passes, because ".WAV" folds to ".wav".
    if (ext.size() != 4)
        return false;
    const char* wav = ".wav";
    for (std::size_t i = 0; i < 4; ++i) {
        auto c = ext[i];
        // Only ASCII A to Z are folded, and this works for either character type of the native
        // string.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<decltype(c)>(c - 'A' + 'a');
        if (c != static_cast<decltype(c)>(wav[i]))
            return false;
    }
    return true;
}

namespace {

class DirListing : public FolderListing {
public:
    DirListing(DIR* dir, fs::path path) : dir_(dir), path_(std::move(path)) {}
    ~DirListing() override { ::closedir(dir_); }

    std::optional<std::expected<fs::path, std::error_code>> next() override {
        for (;;) {
            // readdir returns null both at the end and on an error, so errno is cleared first;
            // only a nonzero errno tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry) {
                if (errno == 0)
                    return std::nullopt;
                return std::unexpected(std::error_code(errno, std::generic_category()));
            }
            const std::string_view name = entry->d_name;
            // The "." and ".." entries are skipped so that neither the folder itself nor its
            // parent is listed; each returned path is the given folder joined with the entry's
            // name.
            if (name != "." && name != "..")
                return path_ / entry->d_name;
        }
    }

private:
    DIR* dir_;
    fs::path path_;
};

// A folder whose reads keep failing at the same place would never end; after this many
// failed entries in a row its listing is given up.
constexpr int kMaxFailedEntriesInARow = 8;

} // namespace

std::expected<std::unique_ptr<FolderListing>, std::error_code>
open_folder_listing(const fs::path& dir) {
    DIR* opened = ::opendir(dir.c_str());
    if (!opened)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return std::make_unique<DirListing>(opened, dir);
}

std::vector<fs::path> list_recordings(const std::vector<fs::path>& dirs) {
    return list_recordings(dirs, open_folder_listing);
}

std::vector<fs::path> list_recordings(const std::vector<fs::path>& dirs,
                                      const OpenFolderListing& open) {
    std::vector<fs::path> files;
    for (const auto& dir : dirs) {
        auto listing = open(dir);
        if (!listing) {
            // A folder held open is named by its own path, not the descriptor's.
            std::error_code ec;
            // When canonical fails, the warning shows the path as it was given.
            const fs::path shown = fs::canonical(dir, ec);
            core::log_warn(kTarget, "[audio] Cannot inspect {}: {}",
                           core::path_text_lossy(ec ? dir : shown),
                           core::os_error_text(listing.error()));
            continue;
        }
        int failed_in_a_row = 0;
        while (auto entry = (*listing)->next()) {
            // An entry that cannot be read is skipped; the rest of the folder is listed.
            if (!*entry) {
                core::log_warn(kTarget, "[audio] Cannot inspect recording: {}",
                               core::os_error_text(entry->error()));
                // With a limit of 8, the eighth unreadable entry in a row ends this folder's
                // listing and the next folder is tried; any readable entry resets the count to
                // zero.
                if (++failed_in_a_row >= kMaxFailedEntriesInARow)
                    break;
                continue;
            }
            failed_in_a_row = 0;
            // The entry's kind is not looked at: a folder named x.wav is listed too.
            if (has_wav_extension(**entry))
                files.push_back(std::move(**entry));
        }
    }
    return files;
}

std::expected<void, std::string> safe_delete_recording(const fs::path& path,
                                                       const std::vector<fs::path>& allowed_dirs) {
    // Success is returned for a path that is already gone, so cleanup logs nothing for a file
    // removed in the meantime.
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec)
        return {}; // already gone, or cannot be looked at: nothing to delete

    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return std::unexpected("canonicalize failed: " + core::os_error_text(ec));
    std::string shown = core::path_text_lossy(canonical);

    // The file as reached through the allowed folder it lies in.
    std::optional<fs::path> through;
    for (const fs::path& dir : allowed_dirs) {
        // A folder that cannot be canonicalised is skipped, and the first allowed folder that
        // contains the file is the one used.
        fs::path canonical_dir = fs::canonical(dir, ec);
        if (!ec && path_starts_with(canonical, canonical_dir)) {
            // For a folder given as "/proc/{pid}/fd/N" whose canonical path is "/d/mic-recorder",
            // a file at "/d/mic-recorder/a.wav" becomes "/proc/{pid}/fd/N/a.wav".
            through = dir / canonical.lexically_relative(canonical_dir);
            break;
        }
    }
    if (!through)
        return std::unexpected("outside allowed recorder dir(s): " + shown);
    if (!has_wav_extension(canonical))
        return std::unexpected("refusing to delete non-wav file: " + shown);
    // symlink_status does not follow a link at this place, so a link counts as not a regular file
    // and is refused.
    if (!fs::is_regular_file(fs::symlink_status(*through, ec)))
        return std::unexpected("not a regular file: " + shown);
    if (!fs::remove(*through, ec)) {
        // remove returns false with no error when nothing was there; this case is given the "no
        // such file" error so that the message carries a reason.
        if (!ec)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected("remove failed: " + core::os_error_text(ec));
    }
    return {};
}

void cleanup_recordings(const std::vector<fs::path>& files,
                        const std::vector<fs::path>& allowed_dirs) {
    for (const auto& file : files) {
        if (auto deleted = safe_delete_recording(file, allowed_dirs); !deleted)
            core::log_warn(kTarget, "[audio] Cleanup failed: {}", deleted.error());
    }
}

void recordings_cleanup_thread_main(std::vector<fs::path> files,
                                    std::vector<fs::path> allowed_dirs) {
    cleanup_recordings(files, allowed_dirs);
}

} // namespace quilm::audio
