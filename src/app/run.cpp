#include "app/run.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/thread.hpp"
#include "core/unique_fd.hpp"

namespace quilm::app {

namespace {

constexpr std::size_t kDescriptionStack = 8 * 1024 * 1024;

// The open data folders, held for the life of the process: its files are opened through
// them. A later run (in tests) replaces them.
std::vector<core::Fd>& held_data_folders() {
    static std::vector<core::Fd> held;
    return held;
}

// A data folder that fails the check is never used: the start ends before anything is
// written there, on standard error and in a message.
int refuse_data_folder(const std::filesystem::path& dir, const std::string& why) {
    const std::string reason =
        fmt::format("The data folder {} cannot be used: {}", dir.string(), why);
    std::fprintf(stderr,
                 "error while running the application: the data folder %s cannot be used: %s\n",
                 dir.c_str(), why.c_str());
    shell::show_start_failure_message(reason);
    return 1;
}

} // namespace

int run(RunSeams seams) {
    // Everything the process creates from now on is the user's alone, also the folders and
    // files of web processes started long after the windows (one that replaces a crashed
    // one): the program's own files set their modes themselves.
    core::use_private_umask();
    auto paths = core::resolve_app_paths();
    if (!paths) {
        std::fprintf(stderr, "error while running the application: %s\n", paths.error().c_str());
        return 1;
    }

    // The data folders hold the history and the recordings: they are the user's alone, and
    // so is everything in them (the web view's own folders and files among it), also when
    // an earlier version left them readable by others. Each is opened and checked once, and
    // the process works from that descriptor. Where both are one folder, it is walked once.
    std::vector<std::filesystem::path> data_dirs{paths->app_data_dir};
    if (paths->local_data_dir != paths->app_data_dir)
        data_dirs.push_back(paths->local_data_dir);
    std::vector<core::Fd> folders;
    std::vector<std::pair<std::filesystem::path, std::string>> unprotected;
    for (const auto& dir : data_dirs) {
        auto folder = core::open_private_directory(dir);
        if (!folder)
            return refuse_data_folder(dir, folder.error());
        if (auto tightened = core::tighten_private_tree(folder->get(), dir); !tightened)
            unprotected.emplace_back(dir, tightened.error());
        folders.push_back(std::move(*folder));
    }
    paths->opened_data_dir = core::descriptor_path(folders.front().get());
    const std::filesystem::path local_dir = core::descriptor_path(folders.back().get());
    held_data_folders() = std::move(folders);

    core::LogConfig log;
    log.level = core::Level::Info;
    log.to_stdout = true;
    log.file = local_dir / paths->log_dir.lexically_relative(paths->local_data_dir) /
               (std::string(core::kLogFileBaseName) + ".log");
    log.max_file_size = core::kMaxLogFileSize;
    core::configure_logging(log);
    for (const auto& [dir, error] : unprotected)
        core::log_warn("quilm_desktop_lib", "[startup] cannot make {} private: {}", dir.string(),
                       error);

    shell::ShellConfig config;
    config.paths = *paths;
    config.setup = setup_app;
    config.handler = [](core::CommandCall&& call) { return invoke_dispatch(std::move(call)); };

    auto describe = seams.describe ? seams.describe : [] {
        return manifest::context_thread_main(manifest::embedded_assets());
    };
    auto thread = core::start_named_thread("app-description", kDescriptionStack, describe);
    if (!thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     thread.error().c_str());
        return 101;
    }
    auto description = (*thread)();
    if (!description) {
        std::fprintf(stderr, "the generated application description failed during creation: %s\n",
                     description.error().c_str());
        return 101;
    }
    config.description = std::move(*description);
    config.services = make_platform_services(*paths, config.description);

    auto run_shell = seams.run_shell ? seams.run_shell : shell::run_platform_shell;
    return run_shell(std::move(config));
}

} // namespace quilm::app
