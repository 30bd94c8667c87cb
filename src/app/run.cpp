#include "app/run.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/thread.hpp"

namespace quilm::app {

namespace {

constexpr std::size_t kDescriptionStack = 8 * 1024 * 1024;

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

    // The data folder holds the history and the recordings: it is the user's alone, and so
    // is everything in it (the web view's own folders and files among it), also when an
    // earlier version left it readable by others. It is opened and checked once, and the
    // process works from that descriptor (the local data folder is the same folder here).
    core::DataFolder& folder = *paths->data_folder;
    if (auto opened = folder.open(); !opened)
        return refuse_data_folder(paths->app_data_dir, opened.error());
    std::optional<std::string> unprotected;
    auto held = folder.held();
    if (!held)
        unprotected = held.error();
    else if (auto tightened = core::tighten_private_tree(held->get(), paths->app_data_dir);
             !tightened)
        unprotected = tightened.error();

    core::LogConfig log;
    log.level = core::Level::Info;
    log.to_stdout = true;
    log.folder = paths->data_folder;
    log.file = paths->log_dir.lexically_relative(paths->app_data_dir) /
               (std::string(core::kLogFileBaseName) + ".log");
    log.max_file_size = core::kMaxLogFileSize;
    core::configure_logging(log);
    if (unprotected)
        core::log_warn("quilm_desktop_lib", "[startup] cannot make {} private: {}",
                       paths->app_data_dir.string(), *unprotected);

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
