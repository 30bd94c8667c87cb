#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quilm::core {

namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

std::expected<std::string, std::string> read_file_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(os_error_text(e));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(out))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return out;
}

namespace {
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}
} // namespace

std::expected<void, std::string> write_file_bytes(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    auto r = write_all(fd, bytes);
    if (::close(fd) != 0 && r)
        return std::unexpected(os_error_text(errno));
    return r;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = path;
    tmp += fmt::format(".{:016x}.tmp", rng());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    auto r = write_all(fd, bytes);
    if (r && ::fsync(fd) != 0)
        r = std::unexpected(os_error_text(errno));
    if (::close(fd) != 0 && r)
        r = std::unexpected(os_error_text(errno));
    if (r && ::rename(tmp.c_str(), path.c_str()) != 0)
        r = std::unexpected(os_error_text(errno));
    if (!r)
        ::unlink(tmp.c_str());
    return r;
}

std::expected<void, std::string> ensure_directory(const fs::path& path) {
    std::vector<fs::path> missing;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            break;
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(os_error_text(ENOTDIR));
    return {};
}

namespace {

// Changes the entry itself: glibc goes through an O_PATH descriptor, so a link put in the
// file's place meanwhile is refused, never followed; without /proc, the file is opened
// (never through a link) and changed by its descriptor.
bool chmod_entry(int dir, const char* name, mode_t mode) {
    if (::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOTSUP)
        return false;
    int file = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return false;
    const bool changed = ::fchmod(file, mode) == 0;
    const int error = errno;
    ::close(file);
    errno = error;
    return changed;
}

// Opens the folder `name` in `dir`, which `st` describes, never through a link. A folder
// of the user's that the user cannot read or enter is made 0700 first, by name without
// following a link, and is then opened only if it is still the folder `st` described.
int open_own_folder(int dir, const char* name, const struct stat& st) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int folder = ::openat(dir, name, kFlags);
    if (folder >= 0 || errno != EACCES || (st.st_mode & 0500) == 0500)
        return folder;
    if (!chmod_entry(dir, name, 0700))
        return -1;
    folder = ::openat(dir, name, kFlags);
    struct stat opened {};
    if (folder >= 0 && (::fstat(folder, &opened) != 0 || opened.st_dev != st.st_dev ||
                        opened.st_ino != st.st_ino)) {
        ::close(folder);
        errno = ESTALE;
        return -1;
    }
    return folder;
}

// `fd` is an open folder (at `path`): its entries and their folders in turn, by
// descriptor, so no link along the way is followed.
void tighten_under(int fd, const fs::path& path, int depth, std::string& first_error) {
    auto fail = [&](const fs::path& at, int error) {
        if (first_error.empty())
            first_error = fmt::format("{}: {}", at.string(), os_error_text(error));
    };
    DIR* dir = ::fdopendir(::dup(fd));
    if (!dir)
        return fail(path, errno);
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(path / name, errno);
            continue;
        }
        if (st.st_uid != ::geteuid() || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            continue;
        if (S_ISREG(st.st_mode)) {
            const mode_t mode = 0600 | (st.st_mode & 0100);
            if ((st.st_mode & 07777) != mode && !chmod_entry(fd, entry->d_name, mode))
                fail(path / name, errno);
            continue;
        }
        int child = open_own_folder(fd, entry->d_name, st);
        if (child < 0) {
            fail(path / name, errno);
            continue;
        }
        if ((st.st_mode & 07777) != 0700 && ::fchmod(child, 0700) != 0)
            fail(path / name, errno);
        if (depth < 64)
            tighten_under(child, path / name, depth + 1, first_error);
        ::close(child);
    }
    ::closedir(dir);
}

// Opens `name` in `dir` as a place (O_PATH), never through a link: a folder is taken as
// it is; a link only when the user made it, and then the folder its text names, read from
// that very link, so nothing put in its place after the check is followed.
int open_folder_place(int dir, const char* name) {
    constexpr int kPlace = O_PATH | O_CLOEXEC;
    Fd entry(::openat(dir, name, kPlace | O_NOFOLLOW));
    struct stat st {};
    if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode))
        return entry.release();
    if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        errno = ELOOP;
        return -1;
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
    if (n < 0)
        return -1;
    if (static_cast<std::size_t>(n) >= target.size()) {
        // The link grew between its size and its text: not the link that was looked at.
        errno = ESTALE;
        return -1;
    }
    target[static_cast<std::size_t>(n)] = '\0';
    // A relative text is resolved from the link's own folder, as the system does.
    return ::openat(dir, target.data(), kPlace | O_DIRECTORY);
}

} // namespace

std::filesystem::path descriptor_path(int fd) {
    return fmt::format("/proc/self/fd/{}", fd);
}

std::expected<Fd, std::string> open_private_directory(const fs::path& path) {
    if (auto made = ensure_directory(path); !made)
        return std::unexpected(made.error());
    const fs::path normal = path.lexically_normal();
    fs::path parent = normal.parent_path();
    fs::path name = normal.filename();
    if (name.empty()) { // a trailing separator
        name = parent.filename();
        parent = parent.parent_path();
    }
    if (name.empty())
        return std::unexpected(os_error_text(EINVAL));
    if (parent.empty())
        parent = ".";
    Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::unexpected(os_error_text(errno));
    Fd place(open_folder_place(dir.get(), name.c_str()));
    if (place.get() < 0)
        return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(place.get(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    if (st.st_uid != ::geteuid())
        return std::unexpected(os_error_text(EPERM));
    // Changed through the descriptor's own entry: the folder that was checked, also one
    // its owner cannot read or enter (an O_PATH descriptor needs neither).
    if ((st.st_mode & 07777) != 0700 && ::chmod(descriptor_path(place.get()).c_str(), 0700) != 0)
        return std::unexpected(os_error_text(errno));
    Fd folder(::openat(place.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return std::unexpected(os_error_text(errno));
    return folder;
}

std::expected<void, std::string> ensure_private_directory(const fs::path& path) {
    auto folder = open_private_directory(path);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    return {};
}

std::expected<void, std::string> tighten_private_tree(int folder, const fs::path& shown_as) {
    std::string first_error;
    tighten_under(folder, shown_as, 0, first_error);
    if (!first_error.empty())
        return std::unexpected(std::move(first_error));
    return {};
}

std::expected<void, std::string> tighten_private_tree(const fs::path& path) {
    auto folder = open_private_directory(path);
    if (!folder)
        return std::unexpected(fmt::format("{}: {}", path.string(), folder.error()));
    return tighten_private_tree(folder->get(), path);
}

} // namespace quilm::core
