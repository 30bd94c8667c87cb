// Private to the GTK shell's files: the shell, its window handle and window service, and
// what those files share (the deferred hand-off to the main loop, the desktop's theme).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/asset_server.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/webview_linux.hpp"
#include "shell/platform_shell.hpp"
#include "shell/quit_wait.hpp"

namespace quilm::shell {

// The log target of the GTK shell.
inline constexpr std::string_view kTarget = "quilm_shell::gtk";

// Queued on the main loop even when called there, so work posted from the main thread
// also runs after the current handler (and items queued meanwhile travel together).
// (main_loop_linux.cpp)
void defer_to_main(std::function<void()> work);

// "light" or "dark": a dark theme variant asked for, or a theme whose name marks it dark,
// in the settings or in GTK_THEME ("Adwaita:dark"), which overrides the settings' theme.
// (desktop_theme_linux.cpp)
std::string current_theme();

// Once GTK is initialised: an X error about a window of another program that is gone (closed
// while GDK looked at it) is logged and let go instead of ending the program; every other
// error goes to GDK's own handler. (x_errors_x11.cpp)
void tolerate_gone_windows();

// One window of the shell, for the commands and the set-up (window_linux.cpp).
class GtkWindowHandle : public Window {
public:
    GtkWindowHandle(std::string label, GtkWindow* window)
        : label_(std::move(label)), window_(window) {}

    const std::string& label() const override { return label_; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Status set_position(LogicalPosition p) override;
    Status set_icon(const core::Icon& icon) override;
    std::expected<std::optional<Monitor>, std::string> current_monitor() override;

private:
    template <class F> Status on_main(F&& f);
    std::string label_;
    GtkWindow* window_;
    std::optional<GdkPoint> restore_;
};

class GtkShell;

// The shell's own window commands: theme, the start theme kept, moving a window by its
// drag region, and the maximise toggle of a double press there (window_linux.cpp). The
// shell makes and registers it itself, since its commands work on the shell's windows;
// a new window command is a branch of `invoke`.
class WindowService : public PlatformService {
public:
    explicit WindowService(GtkShell& shell) : shell_(shell) {}
    std::string_view name() const override { return "window"; }
    void invoke(ServiceCall& call) override;

private:
    GtkShell& shell_;
};

// The windows of the description each with its web view, the bridge between the pages
// and the native side, and the window service (gtk_shell_linux.cpp).
class GtkShell : public Shell {
public:
    struct Entry {
        manifest::WindowConfig config;
        GtkWindow* window = nullptr;
        std::unique_ptr<WebView> view;
        std::unique_ptr<GtkWindowHandle> handle;
    };

    GtkShell(ShellConfig& config, std::unique_ptr<AssetServer> server);
    ~GtkShell() override;

    Window* find_window(std::string_view label) override;
    std::optional<core::Icon> default_window_icon() const override {
        return config_.description.default_window_icon;
    }
    void emit_to_front_end(std::string_view event, const core::OrderedJson& payload) override;
    const core::AppPaths& paths() const override { return config_.paths; }
    std::optional<std::filesystem::path>
    ask_save_path(const core::SaveDialogOptions& options) override;
    // Ends the event loop once the dictations the pages run have finished (QuitWait).
    void exit_app(int code) override;
    void restart_app() override;

    Status create_windows();

    Entry* entry(std::string_view label);
    const std::map<std::string, Entry>& windows() const { return windows_; }

    // The windows shown at start, shown again, unminimised and focused.
    void bring_forward();

    // The window a dialog is transient for: the first window shown at start (the main
    // window) while it is shown, else none.
    GtkWindow* dialog_parent();

    // The look the page applies, kept for the next start and shown at once behind the page.
    Status set_start_theme(const std::string& word);

    // Once the event loop has ended: the program's commands still running use this shell as
    // their context, and some wait for the main loop (the tray, the windows), so the loop
    // goes on serving them until they have answered, for at most `limit`; no new command
    // is taken.
    void finish_commands(std::chrono::milliseconds limit);

    int exit_code() const { return exit_code_; }
    bool restart_requested() const { return restart_; }

private:
    GtkWindow* make_window(const manifest::WindowConfig& w);
    static gboolean clear_before_draw(GtkWidget*, cairo_t* cr, gpointer);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
    void quit();
    static gboolean on_quit_wait(gpointer data);
    void flush();
    static const char* label_of(GtkWidget* widget);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data);
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data);
    static void on_theme_setting(GObject*, GParamSpec*, gpointer data);
    std::string background_colour() const;
    void show_background();

    ShellConfig& config_;
    std::unique_ptr<AssetServer> server_;
    std::string origin_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<EventHub> events_;
    std::unique_ptr<QuitWait> quit_wait_;
    guint quit_timer_ = 0;
    std::unique_ptr<Bridge> bridge_;
    WindowService window_service_;
    WebKitWebContext* context_ = nullptr;
    GtkCssProvider* background_ = nullptr;
    std::map<std::string, Entry> windows_;
    std::string theme_;
    std::string start_theme_ = "system";
    gulong theme_handler_ = 0;
    int exit_code_ = 0;
    bool restart_ = false;
};

} // namespace quilm::shell
