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

namespace {

std::expected<std::string, std::string> read_all_text(int fd) {
    Fd file(fd);
    if (file.get() < 0)
        return std::unexpected(os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(out))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return out;
}

} // namespace

std::expected<std::string, std::string> read_file_text(const fs::path& path) {
    return read_all_text(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::expected<std::string, std::string> read_file_text_at(int dir, const std::string& name) {
    return read_all_text(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

std::expected<void, std::string> write_new_file_at(int dir, const std::string& name,
                                                   std::string_view bytes) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd file(::openat(dir, name.c_str(), kFlags, 0600));
    if (file.get() < 0 && errno == EEXIST && ::unlinkat(dir, name.c_str(), 0) == 0)
        file = Fd(::openat(dir, name.c_str(), kFlags, 0600));
    if (file.get() < 0)
        return std::unexpected(os_error_text(errno));
    auto r = write_all(file.get(), bytes);
    if (::close(file.release()) != 0 && r)
        return std::unexpected(os_error_text(errno));
    return r;
}

std::expected<void, std::string> write_file_atomic_at(int dir, const std::string& name,
                                                      std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string tmp = fmt::format(".quilm-{:016x}.tmp", rng());
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    auto r = write_all(fd, bytes);
    if (r && ::fsync(fd) != 0)
        r = std::unexpected(os_error_text(errno));
    if (::close(fd) != 0 && r)
        r = std::unexpected(os_error_text(errno));
    if (r && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
        r = std::unexpected(os_error_text(errno));
    if (!r)
        ::unlinkat(dir, tmp.c_str(), 0);
    return r;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
    // The folder as the caller names it; the file and its temporary one inside it.
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::unexpected(os_error_text(errno));
    return write_file_atomic_at(dir.get(), path.filename().string(), bytes);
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

bool trusted_owner(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// A folder reached on the way, held as a place (O_PATH), with what it was when reached.
struct Hop {
    Fd fd;
    struct stat st {};
};

// Whether the entries of the folder `in` can be trusted to stay what they are found to
// be: nobody but the user or root may change them, or the folder is sticky (and the
// user's or root's), where only an entry's owner may replace it. EPERM when not.
int untrusted_folder(const struct stat& in) {
    if (!trusted_owner(in.st_uid))
        return EPERM;
    if ((in.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (in.st_mode & S_ISVTX) == 0)
        return EPERM;
    return 0;
}

// An entry someone else owns is not taken: a link gives ELOOP, anything else EPERM.
int untrusted_entry(const struct stat& entry) {
    if (trusted_owner(entry.st_uid))
        return 0;
    return S_ISLNK(entry.st_mode) ? ELOOP : EPERM;
}

// Looks up `name` in the folder `in` without following a link, making it a folder (0700)
// when it is missing and `create` holds.
int open_entry(const Hop& in, const std::string& name, bool create) {
    constexpr int kPlace = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    int entry = ::openat(in.fd.get(), name.c_str(), kPlace);
    if (entry < 0 && errno == ENOENT && create) {
        if (::mkdirat(in.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        entry = ::openat(in.fd.get(), name.c_str(), kPlace);
    }
    return entry;
}

// The text of the link held as `link` (O_PATH), read from that very link.
std::expected<std::string, int> link_text(const Hop& link) {
    std::vector<char> text(static_cast<std::size_t>(link.st.st_size > 0 ? link.st.st_size : 255) +
                           2);
    const ssize_t n = ::readlinkat(link.fd.get(), "", text.data(), text.size());
    if (n < 0)
        return std::unexpected(errno);
    // The link grew between its size and its text: not the link that was looked at.
    if (static_cast<std::size_t>(n) >= text.size())
        return std::unexpected(ESTALE);
    return std::string(text.data(), static_cast<std::size_t>(n));
}

// Walks `path` hop by hop (see `open_private_directory`) to the folder it names: that
// folder as a place, or the error number.
std::expected<Fd, int> walk_to_folder(const fs::path& path, bool create) {
    constexpr int kMaxLinks = 40;
    std::vector<Hop> way; // the folders from the start to the one reached, for ".."
    auto start = [&](const char* from) -> int {
        way.clear();
        Hop hop;
        hop.fd = Fd(::open(from, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (hop.fd.get() < 0 || ::fstat(hop.fd.get(), &hop.st) != 0)
            return errno;
        way.push_back(std::move(hop));
        return 0;
    };
    std::vector<std::string> names; // still to walk, the next one last
    auto push_names = [&](const fs::path& text) {
        std::vector<std::string> parts;
        for (const auto& part : text.relative_path())
            if (!part.empty())
                parts.push_back(part.string());
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    if (int error = start(path.is_absolute() ? "/" : "."); error != 0)
        return std::unexpected(error);
    push_names(path);
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (way.size() > 1)
                way.pop_back();
            continue;
        }
        const Hop& in = way.back();
        if (int refused = untrusted_folder(in.st); refused != 0)
            return std::unexpected(refused);
        Hop entry;
        entry.fd = Fd(open_entry(in, name, create));
        if (entry.fd.get() < 0 || ::fstat(entry.fd.get(), &entry.st) != 0)
            return std::unexpected(errno);
        if (int refused = untrusted_entry(entry.st); refused != 0)
            return std::unexpected(refused);
        if (S_ISDIR(entry.st.st_mode)) {
            way.push_back(std::move(entry));
            continue;
        }
        if (!S_ISLNK(entry.st.st_mode))
            return std::unexpected(ENOTDIR);
        if (++links > kMaxLinks)
            return std::unexpected(ELOOP);
        auto text = link_text(entry);
        if (!text)
            return std::unexpected(text.error());
        // A relative text goes on from the link's own folder, as the system reads it.
        if (fs::path(*text).is_absolute())
            if (int error = start("/"); error != 0)
                return std::unexpected(error);
        push_names(*text);
    }
    return std::move(way.back().fd);
}

} // namespace

std::filesystem::path descriptor_path(int fd) {
    return fmt::format("/proc/self/fd/{}", fd);
}

namespace {

// A folder only its owner can change: its mode may be left as it is when it cannot be
// made 0700.
bool written_by_owner_only(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::filesystem::path shared_descriptor_path(int fd) {
    return fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
}

std::expected<Fd, std::string> open_private_directory(const fs::path& path) {
    if (path.empty())
        return std::unexpected(os_error_text(ENOENT));
    auto place = walk_to_folder(path, true);
    if (!place)
        return std::unexpected(os_error_text(place.error()));
    struct stat st {};
    if (::fstat(place->get(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    if (st.st_uid != ::geteuid())
        return std::unexpected(os_error_text(EPERM));
    // Changed through the descriptor's own entry: the folder that was checked, also one
    // its owner cannot read or enter (an O_PATH descriptor needs neither). One that cannot
    // be changed (read-only, immutable) is still taken when nobody else can write it.
    if ((st.st_mode & 07777) != 0700 && ::chmod(descriptor_path(place->get()).c_str(), 0700) != 0 &&
        !written_by_owner_only(st))
        return std::unexpected(os_error_text(errno));
    Fd folder(::openat(place->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return std::unexpected(os_error_text(errno));
    return folder;
}

std::expected<Fd, std::string> open_private_folder_at(int dir, const std::string& name,
                                                      bool create) {
    if (create && ::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_error_text(errno));
    if (S_ISLNK(st.st_mode))
        return std::unexpected(os_error_text(ELOOP));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(os_error_text(ENOTDIR));
    if (st.st_uid != ::geteuid())
        return std::unexpected(os_error_text(EPERM));
    Fd folder(open_own_folder(dir, name.c_str(), st));
    if (folder.get() < 0)
        return std::unexpected(os_error_text(errno));
    if (::fstat(folder.get(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    if (st.st_uid != ::geteuid())
        return std::unexpected(os_error_text(EPERM));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0 &&
        !written_by_owner_only(st))
        return std::unexpected(os_error_text(errno));
    return folder;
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
