/*
 * Lays a verified package into place beside the program folder and later clears what it replaced.
 * install_package refuses a folder without the install marker or with a parent that others can
 * change. It then clears any leftover staging folder, unpacks into it, checks the executable,
 * writes the marker, syncs, removes an older replaced program and swaps. swap_in exchanges the
 * folders in one rename where the file system allows, and otherwise uses two renames. Both entry
 * points derive their paths through program_folders, so they must be given the same program
 * folder.
 */
#include "updater/install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/log.hpp"
#include "updater/unpack.hpp"

namespace quilm::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quilm_desktop_lib::updater";

// Writes everything unpacked so far to the disk before the swap makes it the program.
void sync_folder(const fs::path& folder) {
    // A folder that cannot be opened is skipped, and the install goes on unsynced. syncfs flushes
    // the whole file system that holds the folder.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Removes a folder and everything in it, also where a folder inside is one its owner may
// not change (0555), which a plain removal cannot empty unless it runs as root: each
// folder is made the owner's to change first, without following links.
std::error_code remove_folder(const fs::path& folder) {
    std::error_code ec;
    // A missing path is no error. A link named like the folder is not followed: it fails the
    // S_ISDIR check below, and remove_all removes only the link.
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return {};
    // This is a depth-first walk with an explicit stack. Each folder gets its owner's read, write
    // and search bits before it is listed, so its entries can be found and later unlinked.
    std::vector<fs::path> todo{folder};
    while (!todo.empty()) {
        fs::path dir = std::move(todo.back());
        todo.pop_back();
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->symlink_status(ec).type() == fs::file_type::directory)
                todo.push_back(it->path());
    }
    ec.clear();
    fs::remove_all(folder, ec);
    return ec;
}

std::expected<void, std::string> swap_in(const ProgramFolders& f) {
    // RENAME_EXCHANGE swaps both names in one step, so the program path always holds a whole
    // program. Afterwards the staging path holds the old program, which the next rename moves to
    // previous.
    if (::renameat2(AT_FDCWD, f.staging.c_str(), AT_FDCWD, f.current.c_str(), RENAME_EXCHANGE) ==
        0) {
        // Here the new program is already in place, so this failure is only logged and the install
        // succeeds. The old program stays at the staging path until the next install removes it.
        if (::rename(f.staging.c_str(), f.previous.c_str()) != 0)
            core::log_warn(kTarget, "[update] cannot rename {} to {}: {}", f.staging.string(),
                           f.previous.string(), std::strerror(errno));
        return {};
    }
    // Only errors meaning that exchanging renames are unavailable fall through to the two-rename
    // path. Any other error is returned with both folders untouched.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return std::unexpected(
            fmt::format("cannot swap the program folders: {}", std::strerror(errno)));
    // A file system without exchanging renames: two renames, each leaving both folders
    // whole.
    if (::rename(f.current.c_str(), f.previous.c_str()) != 0)
        return std::unexpected(
            fmt::format("cannot move the program folder aside: {}", std::strerror(errno)));
    // Between the two renames no program sits at the current path. errno is saved before the move
    // back, since that rename may overwrite it.
    if (::rename(f.staging.c_str(), f.current.c_str()) != 0) {
        std::string error = std::strerror(errno);
        ::rename(f.previous.c_str(), f.current.c_str());
        return std::unexpected(fmt::format("cannot move the new program in place: {}", error));
    }
    return {};
}

} // namespace

ProgramFolders program_folders(const fs::path& program_dir) {
    // lexically_normal keeps a trailing slash as an empty filename. For example, "/opt/quilm/"
    // becomes "/opt/quilm", giving the siblings "/opt/quilm.staging" and "/opt/quilm.previous".
    fs::path current = program_dir.lexically_normal();
    if (current.filename().empty())
        current = current.parent_path();
    std::string name = current.filename().string();
    return {current, current.parent_path() / (name + ".staging"),
            current.parent_path() / (name + ".previous")};
}

std::optional<std::string> shared_parent(const ProgramFolders& folders) {
    const fs::path parent = folders.current.parent_path();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0)
        return fmt::format("cannot read {}: {}", parent.string(), std::strerror(errno));
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return fmt::format("{} belongs to uid {}", parent.string(), st.st_uid);
    // A sticky bit does not help here: mode 1777 fails with "(mode 1777)", while 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("{} may be written by other users (mode {:04o})", parent.string(),
                           st.st_mode & 07777);
    return std::nullopt;
}

std::expected<void, std::string> install_package(int package, const fs::path& program_dir) {
    ProgramFolders f = program_folders(program_dir);
    std::error_code ec;
    if (!fs::is_regular_file(f.current / kInstalledMarker, ec))
        return std::unexpected(fmt::format(
            "{} was not installed by scripts/install, so it is not replaced", f.current.string()));
    if (auto shared = shared_parent(f))
        return std::unexpected(
            fmt::format("{}, so {} is not replaced", *shared, f.current.string()));
    // What an interrupted update left.
    if (auto removed = remove_folder(f.staging))
        return std::unexpected(
            fmt::format("cannot remove {}: {}", f.staging.string(), removed.message()));
    // create_directory answers false without an error when the path already exists; that case is
    // reported as "it exists".
    if (!fs::create_directory(f.staging, ec))
        return std::unexpected(fmt::format("cannot create {}: {}", f.staging.string(),
                                           ec ? ec.message() : "it exists"));
    // From here on, every failure removes the staging folder before returning. A failed removal is
    // only logged, and the original error is the one returned.
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        if (auto removed = remove_folder(f.staging))
            core::log_warn(kTarget, "[update] cannot remove {}: {}", f.staging.string(),
                           removed.message());
        return std::unexpected(std::move(error));
    };
    if (auto unpacked = unpack_package(package, f.staging); !unpacked)
        return fail(unpacked.error());
    fs::path exe = f.staging / kExecutableName;
    if (!fs::is_regular_file(fs::symlink_status(exe, ec)) || ::access(exe.c_str(), X_OK) != 0)
        return fail(fmt::format("the package holds no executable {}", kExecutableName));
    std::ofstream(f.staging / kInstalledMarker).flush();
    if (!fs::is_regular_file(f.staging / kInstalledMarker, ec))
        return fail(fmt::format("cannot write {}", (f.staging / kInstalledMarker).string()));
    sync_folder(f.staging);
    // An older replaced program is gone by now: the running one has started since.
    if (auto removed = remove_folder(f.previous))
        return fail(fmt::format("cannot remove {}: {}", f.previous.string(), removed.message()));
    if (auto swapped = swap_in(f); !swapped)
        return fail(swapped.error());
    return {};
}

void remove_previous_program(const fs::path& program_dir) {
    ProgramFolders f = program_folders(program_dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(f.previous, ec)))
        return;
    if (auto shared = shared_parent(f)) {
        core::log_warn(kTarget, "[update] cannot remove {}: {}", f.previous.string(), *shared);
        return;
    }
    if (auto removed = remove_folder(f.previous))
        core::log_warn(kTarget, "[update] cannot remove {}: {}", f.previous.string(),
                       removed.message());
    else
        core::log_info(kTarget, "[update] removed the replaced program {}", f.previous.string());
}

} // namespace quilm::updater
