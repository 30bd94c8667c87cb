#include "app/run.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace quilm::app {

namespace {
constexpr std::size_t kDescriptionStack = 8 * 1024 * 1024;
}

int run(RunSeams seams) {
    auto paths = core::resolve_app_paths();
    if (!paths) {
        std::fprintf(stderr, "error while running the application: %s\n", paths.error().c_str());
        return 1;
    }

    // The data folders hold the history and the recordings: they are the user's alone, and
    // so is everything in them (the web view's own folders and files among it), also when
    // an earlier version left them readable by others. Where both are one folder, it is
    // walked once.
    std::vector<std::filesystem::path> data_dirs{paths->app_data_dir};
    if (paths->local_data_dir != paths->app_data_dir)
        data_dirs.push_back(paths->local_data_dir);
    std::vector<std::pair<std::filesystem::path, std::string>> unprotected;
    for (const auto& dir : data_dirs) {
        if (auto made = core::ensure_private_directory(dir); !made)
            unprotected.emplace_back(dir, made.error());
        else if (auto tightened = core::tighten_private_tree(dir); !tightened)
            unprotected.emplace_back(dir, tightened.error());
    }

    core::LogConfig log;
    log.level = core::Level::Info;
    log.to_stdout = true;
    log.file = paths->log_dir / (std::string(core::kLogFileBaseName) + ".log");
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
