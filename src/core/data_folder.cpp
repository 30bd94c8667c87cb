/*
 * Holds the data folder through one descriptor stored in an atomic int, together with the device
 * and inode of the folder it stands for. open and current open the folder lazily under the mutex.
 * follow compares a stat of the path against that identity and, on a change, opens the folder at
 * the path and dup3s it onto the same descriptor number. Because of this, readers of fd_ such as
 * held and shared_path need no lock. generation_ counts these swaps, and held and current hand out
 * duplicates that stay on the folder they got.
 */
#include "core/data_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace quilm::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quilm_desktop_lib";
// A folder at the path that was refused is looked at again no sooner than this.
constexpr auto kRetryRefused = std::chrono::seconds(1);

} // namespace

DataFolder::DataFolder(fs::path path) : path_(std::move(path)) {}

DataFolder::~DataFolder() {
    // follow reuses the held descriptor's number and never closes it, so it is closed only here.
    if (int fd = fd_.load(); fd >= 0)
        ::close(fd);
}

std::expected<void, std::string> DataFolder::open_locked() {
    auto folder = open_private_directory(path_);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    // dev_ and ino_ are what follow compares the path's stat against.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // The store publishes the descriptor to held, which reads fd_ without the mutex.
    fd_.store(folder->release(), std::memory_order_release);
    return {};
}

std::expected<void, std::string> DataFolder::open() {
    std::lock_guard lock(mutex_);
    if (fd_.load() >= 0)
        return {};
    return open_locked();
}

std::string DataFolder::held_path_text() const {
    char text[PATH_MAX];
    // readlink on the descriptor gives where the held folder sits now, even after a move; if it
    // fails, the configured path is shown instead.
    const ssize_t n = ::readlink(descriptor_path(fd_.load()).c_str(), text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : path_.string();
}

bool DataFolder::follow() {
    std::lock_guard lock(mutex_);
    const int fd = fd_.load();
    if (fd < 0) {
        (void)open_locked();
        return false;
    }
    struct stat st {};
    // In the common case, one stat shows that the path still leads to the folder held.
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        return false;
    const auto now = std::chrono::steady_clock::now();
    // After a refusal the path is not opened again for a second, so a folder that keeps failing
    // its checks costs one stat per call.
    if (now < next_try_)
        return false;
    auto folder = open_private_directory(path_);
    if (folder && ::fstat(folder->get(), &st) != 0)
        folder = std::unexpected(os_error_text(errno));
    if (!folder) {
        next_try_ = now + kRetryRefused;
        // A reason is logged only when it differs from the last one, so repeated calls with the
        // same refusal stay quiet.
        if (folder.error() != refused_) {
            refused_ = folder.error();
            log_warn(kTarget,
                     "[data] the data folder {} cannot be used: {}; Quilm's files stay in {}",
                     path_.string(), refused_, held_path_text());
        }
        return false;
    }
    refused_.clear();
    // The stat above went another way than the checked walk, which leads to the folder held.
    if (st.st_dev == dev_ && st.st_ino == ino_) {
        next_try_ = now + kRetryRefused;
        return false;
    }
    const std::string before = held_path_text();
    // A failure to make the tree private is only logged, and the folder is still taken.
    if (auto tightened = tighten_private_tree(folder->get(), path_); !tightened)
        log_warn(kTarget, "[startup] cannot make {} private: {}", path_.string(),
                 tightened.error());
    // The descriptor's number stays, so what reaches the folder through it (the web
    // views' processes) finds the new one from now on.
    if (::dup3(folder->get(), fd, O_CLOEXEC) < 0) {
        log_warn(kTarget, "[data] cannot take the data folder {}: {}", path_.string(),
                 os_error_text(errno));
        return false;
    }
    // The identity changes only after dup3 succeeded; on failure the old folder stays held and the
    // next call tries again.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    generation_.fetch_add(1, std::memory_order_acq_rel);
    log_info(kTarget,
             "[data] the data folder {} is another folder now: the one Quilm had open was moved, "
             "replaced or removed (it is now at {}), and Quilm's files go on in the one at {}",
             path_.string(), before, path_.string());
    return true;
}

std::expected<Fd, std::string> DataFolder::held() const {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0)
        return std::unexpected(os_error_text(EBADF));
    // The copy stays on this folder even when a later dup3 makes fd_'s number stand for another
    // one.
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0)
        return std::unexpected(os_error_text(errno));
    return copy;
}

std::expected<Fd, std::string> DataFolder::current() {
    {
        std::lock_guard lock(mutex_);
        if (fd_.load() < 0)
            if (auto opened = open_locked(); !opened)
                return std::unexpected(std::move(opened.error()));
    }
    // follow's result is not needed here: held returns whichever folder is held after it.
    follow();
    return held();
}

fs::path DataFolder::shared_path() const {
    return shared_descriptor_path(fd_.load());
}

std::vector<fs::path> DataFolder::places_on_the_way() const {
    std::vector<fs::path> places;
    auto add_parent = [&](const fs::path& of) {
        const fs::path parent = of.parent_path();
        // If /data/quilm was moved to /tmp/quilm, this gives /data and /tmp; while the folder is
        // still at the path, both parents are the same and listed once.
        if (!parent.empty() && std::find(places.begin(), places.end(), parent) == places.end())
            places.push_back(parent);
    };
    add_parent(path_);
    if (fd_.load() >= 0)
        add_parent(held_path_text());
    return places;
}

} // namespace quilm::core
