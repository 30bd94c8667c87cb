#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quilm::updater {

namespace {

namespace fs = std::filesystem;

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The member's path relative to the folder, or nullopt when it is absolute or climbs.
// "./" prefixes and empty components are dropped; "." alone is the folder itself.
std::optional<fs::path> inside_path(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    fs::path out;
    for (const auto& part : fs::path(std::string(name))) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        out /= part;
    }
    return out;
}

// A relative link target, read from the link's own folder, stays inside the folder.
bool link_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    int depth = 0;
    for (const auto& part : link.parent_path())
        if (!part.empty() && part != ".")
            ++depth;
    for (const auto& part : fs::path(std::string(target))) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

// The package's symbolic links by their paths relative to the folder.
using Links = std::map<fs::path, std::string>;

// As many links as the kernel follows in one lookup before it answers ELOOP.
constexpr int kMaxLinkSteps = 40;

// Whether the link at `link` stays inside the folder when every link on its way is
// followed as the kernel follows it: a link whose target is plain on its own text
// ("l/..") can still lead out through another ("l" -> ".."), whatever their order.
// A loop counts as leading out.
bool resolves_inside(const Links& links, const fs::path& link) {
    std::vector<fs::path> at; // the resolved folders so far, from the root
    for (const auto& part : link.parent_path())
        at.push_back(part);
    std::deque<fs::path> pending;
    for (const auto& part : fs::path(links.at(link)))
        pending.push_back(part);
    int steps = 0;
    while (!pending.empty()) {
        fs::path part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        fs::path here;
        for (const auto& p : at)
            here /= p;
        here /= part;
        auto next = links.find(here);
        if (next == links.end()) {
            at.push_back(std::move(part));
            continue;
        }
        if (++steps > kMaxLinkSteps || next->second.empty() || next->second.front() == '/')
            return false;
        fs::path target(next->second);
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    return true;
}

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

} // namespace

std::expected<void, std::string> unpack_package(int package, const fs::path& folder,
                                                const UnpackLimits& limits) {
    std::error_code ec;
    // Without symbolic links in the folder's own path, so the link checks below apply to
    // the members alone.
    fs::path root = fs::canonical(folder, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot use {}: {}", folder.string(), ec.message()));

    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (::lseek(package, 0, SEEK_SET) != 0)
        return std::unexpected(fmt::format("cannot read the package: {}", std::strerror(errno)));
    if (archive_read_open_fd(in.get(), package, 1 << 16) != ARCHIVE_OK)
        return std::unexpected(fmt::format("the package is damaged: {}", archive_error(in.get())));

    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

    const auto too_large = [&] {
        return std::unexpected(
            fmt::format("the package unpacks to more than {} bytes", limits.max_bytes));
    };
    std::size_t members = 0, laid_out = 0;
    std::uint64_t written = 0;
    // Links are laid out after everything else, once all of them are known and judged
    // together; until then no member can be written through one.
    Links links;
    std::vector<std::pair<fs::path, std::string>> link_names; // in the package's order
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return std::unexpected(
                fmt::format("the package is damaged: {}", archive_error(in.get())));
        if (++members > limits.max_members)
            return std::unexpected(
                fmt::format("the package holds more than {} members", limits.max_members));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto relative = inside_path(name);
        if (!relative)
            return std::unexpected(
                fmt::format("the package member {} would land outside the program folder", name));
        auto type = archive_entry_filetype(entry);
        const char* hard = archive_entry_hardlink(entry);
        // A hard link carries no type of its own.
        if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected(
                fmt::format("the package member {} is a device, pipe or socket", name));
        if (hard) {
            auto target = inside_path(hard);
            if (!target || target->empty())
                return std::unexpected(fmt::format(
                    "the package member {} links to {} outside the program folder", name, hard));
            archive_entry_set_hardlink(entry, (root / *target).c_str());
        }
        if (!hard && type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*relative, target) || relative->empty())
                return std::unexpected(
                    fmt::format("the package member {} links to {} outside the program folder",
                                name, target ? target : ""));
            if (!links.emplace(*relative, target).second)
                return std::unexpected(fmt::format("the package holds {} twice", name));
            link_names.emplace_back(*relative, name);
            ++laid_out;
            continue;
        }
        if (relative->empty())
            continue; // the folder itself, whose mode is the staging folder's
        // The program is its user's alone, and every folder of it can be removed by them.
        unsigned mode = archive_entry_perm(entry);
        if (mode & (S_IWGRP | S_IWOTH))
            return std::unexpected(fmt::format(
                "the package member {} can be written by its group or by everyone", name));
        if (!hard && type == AE_IFDIR && (mode & S_IRWXU) != S_IRWXU)
            return std::unexpected(
                fmt::format("the package member {} is a folder its owner cannot change", name));
        if (!hard && type == AE_IFREG && archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - written)
            return too_large();
        archive_entry_set_pathname(entry, (root / *relative).c_str());
        archive_entry_set_perm(entry, mode & 0777);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return std::unexpected(
                fmt::format("cannot unpack {}: {}", name, archive_error(out.get())));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (size > limits.max_bytes - written)
                return too_large();
            written += size;
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                return std::unexpected(
                    fmt::format("cannot unpack {}: {}", name, archive_error(out.get())));
        }
        if (r != ARCHIVE_EOF)
            return std::unexpected(
                fmt::format("the package is damaged: {}", archive_error(in.get())));
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return std::unexpected(
                fmt::format("cannot unpack {}: {}", name, archive_error(out.get())));
        ++laid_out;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("cannot unpack: {}", archive_error(out.get())));
    if (laid_out == 0)
        return std::unexpected("the package is empty");

    for (const auto& [relative, name] : link_names) {
        for (fs::path folder_part = relative.parent_path(); !folder_part.empty();
             folder_part = folder_part.parent_path())
            if (links.contains(folder_part))
                return std::unexpected(fmt::format("the package member {} lies behind the link {}",
                                                   name, folder_part.string()));
        if (!resolves_inside(links, relative))
            return std::unexpected(
                fmt::format("the package member {} links to {} outside the program folder", name,
                            links.at(relative)));
    }
    for (const auto& [relative, name] : link_names) {
        fs::create_directories((root / relative).parent_path(), ec);
        if (!ec)
            fs::create_symlink(links.at(relative), root / relative, ec);
        if (ec)
            return std::unexpected(fmt::format("cannot unpack {}: {}", name, ec.message()));
    }
    return {};
}

} // namespace quilm::updater
