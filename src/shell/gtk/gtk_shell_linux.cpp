// The GTK 3 shell: the origin server, the windows of the description each with its web
// view, the bridge between the pages and the native side, the built-in window service,
// the set-up hook on the main thread, and the event loop.
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <gtk/gtk.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/pixbuf_linux.hpp"
#include "shell/gtk/tray_host.hpp"
#include "shell/gtk/webview_linux.hpp"
#include "shell/main_thread.hpp"
#include "shell/platform_shell.hpp"
#include "shell/save_dialog.hpp"
#include "shell/single_instance.hpp"
#include "shell/start_theme.hpp"

namespace quilm::shell {

namespace {

constexpr std::string_view kTarget = "quilm_shell::gtk";
// The running copy answers from its main loop; a start of its own may still be loading.
constexpr std::chrono::milliseconds kAskRunningCopyDeadline{10000};

std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// The source owns its work: GLib frees it after the run, or when the source is removed
// (or its loop ends) before it ran.
void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Queued on the main loop even when called there, so work posted from the main thread
// also runs after the current handler (and items queued meanwhile travel together).
void defer_to_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    free_posted);
}

} // namespace

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}
bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

void post_to_main(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(work)), free_posted);
}

void run_on_main_sync(const std::function<void()>& work) {
    if (on_main_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    post_to_main([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

namespace {

class GtkWindowHandle : public Window {
public:
    GtkWindowHandle(std::string label, GtkWindow* window)
        : label_(std::move(label)), window_(window) {}

    const std::string& label() const override { return label_; }
    Status show() override {
        return on_main([&] {
            // A hidden window is placed anew by the window manager when it is mapped
            // again; put it back where the user left it.
            if (restore_ && !gtk_widget_get_visible(GTK_WIDGET(window_)))
                gtk_window_move(window_, restore_->x, restore_->y);
            gtk_widget_show(GTK_WIDGET(window_));
        });
    }
    Status hide() override {
        return on_main([&] {
            if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
                GdkPoint at{};
                gtk_window_get_position(window_, &at.x, &at.y);
                restore_ = at;
            }
            gtk_widget_hide(GTK_WIDGET(window_));
        });
    }
    Status unminimize() override {
        return on_main([&] { gtk_window_deiconify(window_); });
    }
    Status set_focus() override {
        return on_main([&] { gtk_window_present(window_); });
    }
    Status set_position(LogicalPosition p) override {
        return on_main([&] {
            // GTK positions are in logical (application) pixels already.
            gtk_window_move(window_, static_cast<int>(p.x), static_cast<int>(p.y));
            restore_.reset();
        });
    }
    Status set_icon(const core::Icon& icon) override {
        if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
            return std::unexpected(std::string("invalid icon size"));
        return on_main([&] { gtk_window_set_icon(window_, icon_pixbuf(icon).get()); });
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override {
        std::optional<Monitor> result;
        on_main([&] {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
            GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                      : gdk_display_get_primary_monitor(display);
            if (!monitor && gdk_display_get_n_monitors(display) > 0)
                monitor = gdk_display_get_monitor(display, 0);
            if (!monitor)
                return;
            GdkRectangle geometry;
            gdk_monitor_get_geometry(monitor, &geometry);
            int scale = gdk_monitor_get_scale_factor(monitor);
            Monitor m;
            m.x = geometry.x * scale;
            m.y = geometry.y * scale;
            m.width = static_cast<std::uint32_t>(geometry.width * scale);
            m.height = static_cast<std::uint32_t>(geometry.height * scale);
            m.scale_factor = scale;
            result = m;
        });
        return result;
    }

private:
    template <class F> Status on_main(F&& f) {
        run_on_main_sync(std::function<void()>(std::forward<F>(f)));
        return {};
    }
    std::string label_;
    GtkWindow* window_;
    std::optional<GdkPoint> restore_;
};

bool theme_name_is_dark(const char* name) {
    std::string theme = name ? name : "";
    for (auto& c : theme)
        c = static_cast<char>(g_ascii_tolower(c));
    return theme.ends_with("-dark") || theme.ends_with(":dark");
}

// "light" or "dark": a dark theme variant asked for, or a theme whose name marks it dark,
// in the settings or in GTK_THEME ("Adwaita:dark"), which overrides the settings' theme.
std::string current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const char* forced = g_getenv("GTK_THEME");
    bool dark = prefer_dark || theme_name_is_dark(forced && *forced ? forced : name);
    g_free(name);
    return dark ? "dark" : "light";
}

class GtkShell;

// The shell's own window commands: theme, moving a window by its drag region, and the
// maximise toggle of a double press there.
class WindowService : public PlatformService {
public:
    explicit WindowService(GtkShell& shell) : shell_(shell) {}
    std::string_view name() const override { return "window"; }
    void invoke(ServiceCall& call) override;

private:
    GtkShell& shell_;
};

class GtkShell : public Shell {
public:
    struct Entry {
        manifest::WindowConfig config;
        GtkWindow* window = nullptr;
        std::unique_ptr<WebView> view;
        std::unique_ptr<GtkWindowHandle> handle;
    };

    GtkShell(ShellConfig& config, std::unique_ptr<AssetServer> server)
        : config_(config), server_(std::move(server)), origin_(server_->origin()),
          alive_(std::make_shared<bool>(true)), window_service_(*this) {
        std::weak_ptr<bool> alive = alive_;
        outbox_ = std::make_shared<Outbox>([this, alive] {
            defer_to_main([this, alive] {
                if (alive.lock())
                    flush();
            });
        });
        events_ = std::make_shared<EventHub>(outbox_);
        BridgeSetup setup;
        setup.outbox = outbox_;
        setup.events = events_;
        setup.handler = config_.handler;
        setup.app = this;
        setup.folders = fs_scope_folders(config_.paths);
        setup.table = &config_.description.access;
        setup.version = config_.description.package.version.text();
        bridge_ = std::make_unique<Bridge>(std::move(setup));
        bridge_->add_service(window_service_);
        for (auto& service : config_.services)
            bridge_->add_service(*service);
    }

    ~GtkShell() override {
        *alive_ = false;
        if (theme_handler_)
            g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
        for (auto& [label, entry] : windows_) {
            g_signal_handlers_disconnect_by_data(entry.window, this);
            gtk_widget_destroy(GTK_WIDGET(entry.window));
            entry.view.reset();
        }
        windows_.clear();
        if (context_)
            g_object_unref(context_);
        if (background_)
            g_object_unref(background_);
    }

    Window* find_window(std::string_view label) override {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.handle.get();
    }
    std::optional<core::Icon> default_window_icon() const override {
        return config_.description.default_window_icon;
    }
    void emit_to_front_end(std::string_view event, const core::OrderedJson& payload) override {
        events_->emit(event, std::nullopt, payload);
    }
    const core::AppPaths& paths() const override { return config_.paths; }
    std::optional<std::filesystem::path>
    ask_save_path(const core::SaveDialogOptions& options) override {
        std::optional<std::filesystem::path> chosen;
        run_on_main_sync([&] { chosen = run_save_dialog_gtk(options); });
        return chosen;
    }
    void exit_app(int code) override {
        exit_code_ = code;
        quit();
    }
    void restart_app() override {
        restart_ = true;
        quit();
    }

    Status create_windows() {
        auto data_dir = config_.paths.local_data_dir / manifest::kWebViewDataFolder;
        if (auto made = core::ensure_private_directory(data_dir); !made)
            return std::unexpected(made.error());
        context_ = make_web_context(data_dir.string());
        theme_ = current_theme();
        start_theme_file_ = config_.paths.data_dir() / kStartThemeFile;
        start_theme_ = read_start_theme(start_theme_file_);
        server_->set_start_theme(start_theme_);
        background_ = gtk_css_provider_new();
        show_background();
        WebView* first = nullptr;
        for (const auto& w : config_.description.windows) {
            if (!w.create)
                continue;
            Entry& entry = windows_[w.label];
            entry.config = w;
            entry.window = make_window(w);
            WebViewOptions options;
            options.label = w.label;
            options.origin = origin_;
            options.transparent = w.transparent;
            // Later views share the first one's web process.
            entry.view = std::make_unique<WebView>(
                context_, first, options,
                [this](const PageRef& page, std::string_view text) {
                    bridge_->receive(page, text);
                },
                [this](const PageRef& page) { events_->page_changed(page); });
            if (!first)
                first = entry.view.get();
            if (!w.transparent)
                entry.view->set_background(background_colour().c_str());
            gtk_container_add(GTK_CONTAINER(entry.window), entry.view->widget());
            gtk_widget_show(entry.view->widget());
            entry.handle = std::make_unique<GtkWindowHandle>(w.label, entry.window);
            g_signal_connect(entry.window, "focus-in-event", G_CALLBACK(on_focus_in), this);
            g_signal_connect(entry.window, "focus-out-event", G_CALLBACK(on_focus_out), this);
            entry.view->load(window_url(origin_, w.url));
            if (w.visible)
                gtk_widget_show(GTK_WIDGET(entry.window));
        }
        GtkSettings* settings = gtk_settings_get_default();
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_setting), this);
        theme_handler_ = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                          G_CALLBACK(on_theme_setting), this);
        return {};
    }

    Entry* entry(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : &it->second;
    }
    const std::map<std::string, Entry>& windows() const { return windows_; }

    // The windows shown at start, shown again, unminimised and focused.
    void bring_forward() {
        for (auto& [label, entry] : windows_) {
            if (!entry.config.visible)
                continue;
            (void)entry.handle->show();
            (void)entry.handle->unminimize();
            (void)entry.handle->set_focus();
        }
    }

    // The look the page applies, kept for the next start and shown at once behind the page.
    Status set_start_theme(const std::string& word) {
        if (word != start_theme_) {
            if (auto written = write_start_theme(start_theme_file_, word); !written)
                return std::unexpected("cannot keep the start theme: " + written.error());
        }
        start_theme_ = word;
        server_->set_start_theme(word);
        show_background();
        return {};
    }

    int exit_code() const { return exit_code_; }
    bool restart_requested() const { return restart_; }

private:
    GtkWindow* make_window(const manifest::WindowConfig& w) {
        GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(widget);
        gtk_window_set_title(window, w.title.c_str());
        gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
        if (w.min_width && w.min_height) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(*w.min_width);
            hints.min_height = static_cast<int>(*w.min_height);
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(window, w.resizable);
        if (!w.resizable)
            gtk_widget_set_size_request(widget, static_cast<int>(w.width),
                                        static_cast<int>(w.height));
        gtk_window_set_decorated(window, w.decorations);
        gtk_window_set_keep_above(window, w.always_on_top);
        gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
        gtk_window_set_skip_pager_hint(window, w.skip_taskbar);
        // On X11 the window's input hint: a window that must not take the focus is never
        // given it by the window manager, not even for a click. (A utility window type
        // would say the same, but window managers such as openbox then stack it with the
        // program's other windows and drop its always-on-top state.)
        gtk_window_set_accept_focus(window, w.focusable);
        gtk_window_set_focus_on_map(window, w.focusable && w.focus);
        if (w.transparent) {
            // Without a compositor the visual still works; the corners just are not see-through.
            GdkScreen* screen = gtk_widget_get_screen(widget);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(widget, visual);
            gtk_widget_set_app_paintable(widget, TRUE);
            g_signal_connect(widget, "draw", G_CALLBACK(clear_before_draw), nullptr);
        } else {
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                           GTK_STYLE_PROVIDER(background_),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        g_object_set_data_full(G_OBJECT(widget), "quilm-label", g_strdup(w.label.c_str()), g_free);
        g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
        return window;
    }

    // An app-paintable window keeps whatever its last paint left; the page's pixels, with
    // their transparency, must replace them, not be drawn over them.
    static gboolean clear_before_draw(GtkWidget*, cairo_t* cr, gpointer) {
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        return FALSE;
    }

    // Closing a window hides it while a system tray can bring it back; with no tray host
    // on the screen nothing could, so closing ends the program.
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (!tray_host_present(gtk_widget_get_screen(widget))) {
            core::log_info(kTarget, "window {} closed with no system tray: ending",
                           label_of(widget));
            self->exit_app(0);
            return TRUE;
        }
        if (Entry* entry = self->entry(label_of(widget)))
            (void)entry->handle->hide();
        return TRUE;
    }

    void quit() {
        std::weak_ptr<bool> alive = alive_;
        defer_to_main([alive] {
            if (alive.lock())
                gtk_main_quit();
        });
    }

    // Hands every queued answer and message to its page, in order; items for a document
    // that has gone are dropped.
    void flush() {
        auto items = outbox_->take();
        for (auto& [label, entry] : windows_) {
            std::vector<const std::string*> batch;
            for (const auto& item : items)
                if (item.page == entry.view->page())
                    batch.push_back(&item.json);
            entry.view->deliver(batch);
        }
    }

    static const char* label_of(GtkWidget* widget) {
        return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "quilm-label"));
    }
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
        static_cast<GtkShell*>(data)->events_->emit("quilm://focus", label_of(widget), nullptr);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
        static_cast<GtkShell*>(data)->events_->emit("quilm://blur", label_of(widget), nullptr);
        return FALSE;
    }
    static void on_theme_setting(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::string theme = current_theme();
        if (theme == self->theme_)
            return;
        self->theme_ = theme;
        self->show_background();
        for (const auto& [label, entry] : self->windows_)
            self->events_->emit("quilm://theme-changed", label, theme);
    }

    std::string background_colour() const {
        // The document's own background (its body colour before its style sheet and its
        // theme apply) in the look the page chose last, or for "system" in the desktop's
        // light or dark look, so that an opaque window shows that colour from its first
        // frame instead of GTK's window grey or WebKit's white.
        const std::string& look = start_theme_ == "system" ? theme_ : start_theme_;
        return std::string(start_background(look).value_or("#ffffff"));
    }

    // The opaque windows' own background and their views', in the page's colour of the
    // current look.
    void show_background() {
        std::string colour = background_colour();
        std::string css = fmt::format("window {{ background-color: {}; }}", colour);
        gtk_css_provider_load_from_data(background_, css.c_str(), -1, nullptr);
        for (const auto& [label, entry] : windows_)
            if (!entry.config.transparent)
                entry.view->set_background(colour.c_str());
    }

    ShellConfig& config_;
    std::unique_ptr<AssetServer> server_;
    std::string origin_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<EventHub> events_;
    std::unique_ptr<Bridge> bridge_;
    WindowService window_service_;
    WebKitWebContext* context_ = nullptr;
    GtkCssProvider* background_ = nullptr;
    std::map<std::string, Entry> windows_;
    std::string theme_;
    std::filesystem::path start_theme_file_;
    std::string start_theme_ = "system";
    gulong theme_handler_ = 0;
    int exit_code_ = 0;
    bool restart_ = false;
};

void WindowService::invoke(ServiceCall& call) {
    if (call.command == "theme") {
        auto label = call.arg("label", core::read_string);
        if (label && !shell_.entry(*label))
            return call.responder.reject(fmt::format("window not found: {}", *label));
        return call.responder.resolve(current_theme());
    }
    if (call.command == "set_start_theme") {
        auto theme = call.arg("theme", core::read_string);
        if (!theme)
            return call.responder.reject(theme.error());
        auto word = start_theme_word(*theme);
        if (!word)
            return call.responder.reject(fmt::format("unknown start theme: {}", *theme));
        if (auto kept = shell_.set_start_theme(*word); !kept)
            return call.responder.reject(kept.error());
        return call.responder.resolve(nullptr);
    }
    GtkShell::Entry* entry = shell_.entry(call.window_label);
    if (!entry)
        return call.responder.reject(fmt::format("window not found: {}", call.window_label));
    if (call.command == "start_dragging") {
        GtkWidget* widget = GTK_WIDGET(entry->window);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        GdkModifierType mask{};
        if (gdk && pointer)
            gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
        // A press already released has nothing left to drag.
        if (!gdk || !pointer || !(mask & GDK_BUTTON1_MASK))
            return call.responder.resolve(nullptr);
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        auto press = entry->view->last_press();
        gtk_window_begin_move_drag(entry->window, GDK_BUTTON_PRIMARY, x, y,
                                   press ? press->time : GDK_CURRENT_TIME);
        return call.responder.resolve(nullptr);
    }
    if (call.command == "internal_toggle_maximize") {
        // A window that cannot be resized is never maximised.
        if (entry->config.resizable) {
            if (gtk_window_is_maximized(entry->window))
                gtk_window_unmaximize(entry->window);
            else
                gtk_window_maximize(entry->window);
        }
        return call.responder.resolve(nullptr);
    }
    call.responder.reject(unsupported_text(call.full_name));
}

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
// origin server are gone (the new process binds the same port).
int restart_process(const std::string& exe) {
    std::fflush(nullptr);
    if (exe.empty()) {
        std::fprintf(stderr, "cannot restart: the program's path is unknown\n");
        return 1;
    }
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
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
    auto instance = claim_or_show(config.description.identifier, config.paths.data_dir().string(),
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
