// The data folder as this process holds it: opened through the checks of
// `open_private_directory` and held by a descriptor, from which every file and folder in it
// is reached. When the folder at the path is no longer the one held (it was moved aside,
// replaced or removed while the program runs), the folder at the path is taken instead,
// opened again through the same checks (and made when it is gone), so all of the
// program's files go on in the one folder the user finds at the data folder's path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/unique_fd.hpp"

namespace quilm::core {

class DataFolder {
public:
    explicit DataFolder(std::filesystem::path path);
    ~DataFolder();
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    // The data folder's path: what messages and the log name.
    const std::filesystem::path& path() const { return path_; }

    // Opens the folder at the path when none is held yet; why it cannot be used, else.
    std::expected<void, std::string> open();

    // Whether the path still leads to the folder held (one stat where it does). Where it
    // does not, the folder at the path is opened through the checks, everything in it is
    // made private, and it is held from now on; a folder there that fails the checks is not
    // used (the one held stays, and why is logged once), and is looked at again no sooner
    // than a second later. True when another folder is held now.
    bool follow();

    // The folder to work in: `follow`, then a descriptor of its own on the folder held,
    // which stays on that folder whatever happens to the path.
    std::expected<Fd, std::string> current();

    // A descriptor of its own on the folder held now, without looking at the path.
    std::expected<Fd, std::string> held() const;

    // Changes each time another folder is held, so what keeps a file open in the folder
    // (the history, the log, the single-copy claim) opens it again in the new one.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // "/proc/{pid}/fd/N" on the folder held, for the web views' processes: the descriptor's
    // number stays, and after a change it stands for the new folder.
    std::filesystem::path shared_path() const;

    // The folders whose entries are the folder: the one above the path and the one above the
    // folder held, for a watch that calls `follow` when one of their entries changes. The
    // folders higher up are left to the holder's regular look: a watch on each of them (/,
    // /tmp, the home folder) would wake the program at every file made anywhere in them.
    std::vector<std::filesystem::path> places_on_the_way() const;

private:
    std::expected<void, std::string> open_locked();
    std::string held_path_text() const;

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::atomic<int> fd_{-1};
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::chrono::steady_clock::time_point next_try_{};
    std::string refused_; // why the folder at the path was refused last, logged once
};

} // namespace quilm::core
