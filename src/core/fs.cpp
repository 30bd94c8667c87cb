#include "core/fs.hpp"
#include "core/utf8.hpp"

#include <cerrno>
#include <cstring>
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

std::expected<void, std::string> ensure_private_directory(const fs::path& path) {
    if (auto made = ensure_directory(path); !made)
        return made;
    if (::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

} // namespace quilm::core
