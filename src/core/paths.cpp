/*
 * Works out the application's per-user folders: `resolve_app_paths` picks a data root from the
 * environment and the resource folder from the executable's own path, and `app_paths_under` builds
 * every path from those two and makes the one shared `DataFolder`.
 */
#include "core/paths.hpp"

#include <cstdlib>

#include "core/fs.hpp"

namespace quilm::core {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> executable_dir() {
    std::error_code ec;
    // On Linux, /proc/self/exe links to the running executable; a failure gives the system's text.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    return exe.parent_path();
}

AppPaths app_paths_under(const fs::path& data_root, const fs::path& resource_dir) {
    AppPaths p;
    p.app_data_dir = data_root / kAppIdentifier;
    p.local_data_dir = p.app_data_dir;
    p.log_dir = p.local_data_dir / "logs";
    p.resource_dir = resource_dir;
    p.data_folder = std::make_shared<DataFolder>(p.app_data_dir);
    return p;
}

std::expected<AppPaths, std::string> resolve_app_paths() {
    fs::path base;
    // XDG_DATA_HOME counts only when set, non-empty and absolute; otherwise HOME=/home/a gives
    // /home/a/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME");
        xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".local" / "share";
    } else {
        return std::unexpected(std::string("unknown path"));
    }
    auto exe = executable_dir();
    if (!exe)
        return std::unexpected(exe.error());
    return app_paths_under(base, *exe);
}

} // namespace quilm::core
