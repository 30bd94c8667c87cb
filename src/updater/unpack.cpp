#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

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

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

} // namespace

std::expected<void, std::string> unpack_package(const fs::path& archive_path,
                                                const fs::path& folder) {
    std::error_code ec;
    // Without symbolic links in the folder's own path, so the link check below applies to
    // the members alone.
    fs::path root = fs::canonical(folder, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot use {}: {}", folder.string(), ec.message()));

    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(fmt::format("the package is damaged: {}", archive_error(in.get())));

    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

    int members = 0;
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return std::unexpected(
                fmt::format("the package is damaged: {}", archive_error(in.get())));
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
            if (!target || !link_stays_inside(*relative, target))
                return std::unexpected(
                    fmt::format("the package member {} links to {} outside the program folder",
                                name, target ? target : ""));
        }
        if (relative->empty())
            continue; // the folder itself
        archive_entry_set_pathname(entry, (root / *relative).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return std::unexpected(
                fmt::format("cannot unpack {}: {}", name, archive_error(out.get())));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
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
        ++members;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("cannot unpack: {}", archive_error(out.get())));
    if (members == 0)
        return std::unexpected("the package is empty");
    return {};
}

} // namespace quilm::updater
