// The start of the GTK shell: one copy per user, the message of a start that cannot
// run, the windows and the event loop, and the restart into the program now installed.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <optional>
#include <unistd.h>

#include "core/log.hpp"
#include "core/process.hpp"
#include "shell/gtk/gtk_shell_linux.hpp"
#include "shell/main_thread.hpp"
#include "shell/single_instance.hpp"

namespace quilm::shell {

namespace {

// The running copy answers from its main loop once it serves, which it does once its windows
// and its set-up are done; until then a later start waits for it (kStartingCopyDeadline).
constexpr std::chrono::milliseconds kAskRunningCopyDeadline{10000};

// The longest the end waits for the program's commands still running when the event loop
// ends (the tray's last update, a window command), which use the shell that goes next.
constexpr std::chrono::milliseconds kFinishCommandsLimit{5000};

// A program started from the desktop has nobody reading its standard error: the reason
// the start ended (which names the file concerned, where there is one) is shown until the
// user closes the message.
void show_start_failure(const std::string& reason) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "Quilm could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quilm");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// A start that cannot run: the line on standard error and in the log, and the reason in
// the start-up message when a display is there to show it. Exit code 1.
int fail_start(const std::string& line, const std::string& reason = {}) {
    core::log_error(kTarget, "{}", line);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (gtk_init_check(nullptr, nullptr))
        show_start_failure(reason.empty() ? line : reason);
    return 1;
}

// The path this program was started from, read before anything can replace it: an
// update swaps the program folder, and a restart must start the executable now at this
// path, not the one the running process was loaded from.
std::string started_executable() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    return std::string(exe, static_cast<std::size_t>(n));
}

// Starts the program at `exe` in place of the current process, once the windows and the
// origin server are gone (the new process binds the same port). It starts with the
// session's umask, as the first start did, and keeps that for what it starts for the user.
int restart_process(const std::string& exe) {
    std::fflush(nullptr);
    if (exe.empty()) {
        std::fprintf(stderr, "cannot restart: the program's path is unknown\n");
        return 1;
    }
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    core::restore_session_umask();
    execv(exe.c_str(), argv);
    std::fprintf(stderr, "cannot restart %s: %s\n", exe.c_str(), std::strerror(errno));
    return 1;
}

} // namespace

void show_start_failure_message(const std::string& reason) {
    if (gtk_init_check(nullptr, nullptr))
        show_start_failure(reason);
}

int run_platform_shell(ShellConfig config) {
    mark_main_thread();
    // One copy per user: a later start brings the running copy's window forward instead.
    auto instance = claim_or_show(config.description.identifier, config.paths.data_folder,
                                  kAskRunningCopyDeadline);
    if (!instance)
        return fail_start("Quilm is already running, but " + instance.error());
    if (instance->shown) {
        core::log_info(kTarget, "Quilm is already running; its main window was brought forward");
        return 0;
    }
    if (!instance->guard)
        core::log_warn(kTarget, "cannot make sure only one copy runs: {}", instance->unguarded);
    const std::string executable = started_executable();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running the application: cannot open display\n");
        return 1;
    }
    tolerate_gone_windows();
    static const manifest::EmbeddedAssets no_assets{};
    const auto& assets = config.description.assets ? *config.description.assets : no_assets;
    // Bound before any page loads; a port already taken ends the start here.
    auto server = AssetServer::start(assets, config.description.security);
    if (!server)
        return fail_start("error while running the application: " + server.error(), server.error());
    int code = 0;
    bool restart = false;
    std::optional<std::string> setup_failure;
    {
        GtkShell shell(config, std::move(*server));
        if (auto made = shell.create_windows(); !made) {
            std::fprintf(stderr, "error while running the application: %s\n", made.error().c_str());
            return 1;
        }
        if (config.setup) {
            if (auto status = config.setup(shell); !status)
                setup_failure = std::move(status.error());
        }
        if (!setup_failure) {
            if (instance->guard)
                instance->guard->serve([&shell] { shell.bring_forward(); });
            gtk_main();
            shell.finish_commands(kFinishCommandsLimit);
            code = shell.exit_code();
            restart = shell.restart_requested();
        }
    }
    if (setup_failure) {
        // The windows and the origin are gone by now, so no page runs behind the dialog.
        std::string line =
            "Failed to setup app: error encountered during setup hook: " + *setup_failure;
        core::log_error(kTarget, "{}", line);
        std::fprintf(stderr, "%s\n", line.c_str());
        show_start_failure(*setup_failure);
        return 101;
    }
    if (restart)
        return restart_process(executable);
    core::log_debug(kTarget, "event loop ended with {}", code);
    return code;
}

} // namespace quilm::shell
