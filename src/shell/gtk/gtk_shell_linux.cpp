// The GTK 3 shell: the windows of the description each with its web view, the bridge
// between the pages and the native side, and the opaque windows' background.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "shell/gtk/gtk_shell_linux.hpp"
#include "shell/gtk/save_dialog_linux.hpp"
#include "shell/gtk/tray_host.hpp"
#include "shell/main_thread.hpp"
#include "shell/start_theme.hpp"

namespace quilm::shell {

GtkShell::GtkShell(ShellConfig& config, std::unique_ptr<AssetServer> server)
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
    quit_wait_ = std::make_unique<QuitWait>(events_);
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

GtkShell::~GtkShell() {
    *alive_ = false;
    if (quit_timer_)
        g_source_remove(quit_timer_);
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

Window* GtkShell::find_window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.handle.get();
}
void GtkShell::emit_to_front_end(std::string_view event, const core::OrderedJson& payload) {
    events_->emit(event, std::nullopt, payload);
}
std::optional<std::filesystem::path>
GtkShell::ask_save_path(const core::SaveDialogOptions& options) {
    std::optional<std::filesystem::path> chosen;
    // A loop that has ended (a quit under way) shows no dialog: the export then has no file,
    // and the log says why.
    if (auto ran =
            run_on_main_sync([&] { chosen = run_save_dialog_gtk(options, dialog_parent()); });
        !ran)
        core::log_warn("quilm_desktop_lib::shell", "the save dialog could not be shown: {}",
                       ran.error());
    return chosen;
}
GtkWindow* GtkShell::dialog_parent() {
    // The first window of the description shown at start (the main window), while it shows.
    for (const auto& w : config_.description.windows) {
        if (!w.create || !w.visible)
            continue;
        Entry* found = entry(w.label);
        return found && gtk_widget_get_visible(GTK_WIDGET(found->window)) ? found->window : nullptr;
    }
    return nullptr;
}
void GtkShell::exit_app(int code) {
    exit_code_ = code;
    if (quit_wait_->request(QuitWait::Clock::now())) {
        if (quit_timer_)
            g_source_remove(std::exchange(quit_timer_, 0));
        return quit();
    }
    // The pages that run a dictation finish it; the loop looks every 50 ms whether they
    // have, until the wait's deadline.
    quit_timer_ = g_timeout_add(50, &GtkShell::on_quit_wait, this);
}

gboolean GtkShell::on_quit_wait(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->quit_wait_->done(QuitWait::Clock::now()))
        return G_SOURCE_CONTINUE;
    self->quit_timer_ = 0;
    self->quit();
    return G_SOURCE_REMOVE;
}
void GtkShell::restart_app() {
    restart_ = true;
    quit();
}

Status GtkShell::create_windows() {
    // The web views' folder, made private in the data folder held; the web processes reach
    // it through this process's descriptor of the data folder, never by its path, also
    // after the data folder changed.
    core::DataFolder& folder = *config_.paths.data_folder;
    const std::string web_folder(manifest::kWebViewDataFolder);
    auto dir = folder.current();
    if (!dir)
        return std::unexpected(dir.error());
    if (auto made = core::open_private_folder_at(dir->get(), web_folder); !made)
        return std::unexpected(made.error());
    context_ = make_web_context((folder.shared_path() / web_folder).string());
    theme_ = current_theme();
    start_theme_ = read_start_theme(folder);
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
            [this](const PageRef& page, std::string_view text) { bridge_->receive(page, text); },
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

GtkShell::Entry* GtkShell::entry(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
}

void GtkShell::bring_forward() {
    for (auto& [label, entry] : windows_) {
        if (!entry.config.visible)
            continue;
        (void)entry.handle->show();
        (void)entry.handle->unminimize();
        (void)entry.handle->set_focus();
    }
}

Status GtkShell::set_start_theme(const std::string& word) {
    if (word != start_theme_) {
        if (auto written = write_start_theme(*config_.paths.data_folder, word); !written)
            return std::unexpected("cannot keep the start theme: " + written.error());
    }
    start_theme_ = word;
    server_->set_start_theme(word);
    show_background();
    return {};
}

GtkWindow* GtkShell::make_window(const manifest::WindowConfig& w) {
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
        gtk_widget_set_size_request(widget, static_cast<int>(w.width), static_cast<int>(w.height));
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
gboolean GtkShell::clear_before_draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

// Closing a window hides it while a system tray can bring it back; with no tray host
// on the screen nothing could, so closing ends the program.
gboolean GtkShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!tray_host_present(gtk_widget_get_screen(widget))) {
        core::log_info(kTarget, "window {} closed with no system tray: ending", label_of(widget));
        self->exit_app(0);
        return TRUE;
    }
    if (Entry* entry = self->entry(label_of(widget)))
        (void)entry->handle->hide();
    return TRUE;
}

void GtkShell::quit() {
    std::weak_ptr<bool> alive = alive_;
    // A quit asked for while the commands are finished (the loop has ended) has nothing
    // left to end.
    defer_to_main([alive] {
        if (alive.lock() && gtk_main_level() > 0)
            gtk_main_quit();
    });
}

void GtkShell::finish_commands(std::chrono::milliseconds limit) {
    bridge_->refuse_commands();
    const gint64 until = g_get_monotonic_time() + limit.count() * 1000;
    while (const std::size_t running = bridge_->commands_in_flight()) {
        if (g_get_monotonic_time() >= until) {
            core::log_warn(kTarget,
                           "{} command(s) still running {} ms after the event loop ended; "
                           "ending without their answers",
                           running, limit.count());
            return;
        }
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(5000);
    }
}

// Hands every queued answer and message to its page, in order; items for a document
// that has gone are dropped.
void GtkShell::flush() {
    auto items = outbox_->take();
    for (auto& [label, entry] : windows_) {
        std::vector<const std::string*> batch;
        for (const auto& item : items)
            if (item.page == entry.view->page())
                batch.push_back(&item.json);
        entry.view->deliver(batch);
    }
}

const char* GtkShell::label_of(GtkWidget* widget) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "quilm-label"));
}
gboolean GtkShell::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->events_->emit("quilm://focus", label_of(widget), nullptr);
    return FALSE;
}
gboolean GtkShell::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->events_->emit("quilm://blur", label_of(widget), nullptr);
    return FALSE;
}
void GtkShell::on_theme_setting(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string theme = current_theme();
    if (theme == self->theme_)
        return;
    self->theme_ = theme;
    self->show_background();
    for (const auto& [label, entry] : self->windows_)
        self->events_->emit("quilm://theme-changed", label, theme);
}

std::string GtkShell::background_colour() const {
    // The document's own background (its body colour before its style sheet and its
    // theme apply) in the look the page chose last, or for "system" in the desktop's
    // light or dark look, so that an opaque window shows that colour from its first
    // frame instead of GTK's window grey or WebKit's white.
    const std::string& look = start_theme_ == "system" ? theme_ : start_theme_;
    return std::string(start_background(look).value_or("#ffffff"));
}

// The opaque windows' own background and their views', in the page's colour of the
// current look.
void GtkShell::show_background() {
    std::string colour = background_colour();
    std::string css = fmt::format("window {{ background-color: {}; }}", colour);
    gtk_css_provider_load_from_data(background_, css.c_str(), -1, nullptr);
    for (const auto& [label, entry] : windows_)
        if (!entry.config.transparent)
            entry.view->set_background(colour.c_str());
}

} // namespace quilm::shell
