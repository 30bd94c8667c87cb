// The GTK 3 shell: windows from the description, the set-up hook on the main thread,
// and the event loop.
#include <cstdio>
#include <future>
#include <gtk/gtk.h>
#include <map>
#include <thread>

#include "core/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/platform_shell.hpp"

namespace quilm::shell {

namespace {

// Set by mark_main_thread; until then it holds a default id, which equals no running thread's id,
// so on_main_thread is false everywhere.
std::thread::id g_main_thread;

// Takes back the heap function post_to_main allocated, runs it once and deletes it as the
// unique_ptr leaves scope; G_SOURCE_REMOVE keeps it from running again.
gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

} // namespace

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}
bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

// g_main_context_invoke_full on the default context runs the work at once when the calling thread
// owns that context, and otherwise queues it for the main loop; the null destroy notify leaves
// freeing to run_posted.
void post_to_main(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(work)), nullptr);
}

void run_on_main_sync(const std::function<void()>& work) {
    // On the main thread the work runs inline: waiting for the loop to run it would block the
    // loop's own thread for good.
    if (on_main_thread()) {
        work();
        return;
    }
    // Other threads block on the promise until the main loop has run the work, which is why the
    // work may capture the caller's locals by reference.
    std::promise<void> done;
    post_to_main([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

namespace {

// Adapts one GtkWindow to the Window interface; each call runs on the main thread and waits for
// it. The handle takes no reference on the window.
class GtkWindowHandle : public Window {
public:
    GtkWindowHandle(std::string label, GtkWindow* window)
        : label_(std::move(label)), window_(window) {}

    const std::string& label() const override { return label_; }
    Status show() override {
        return on_main([&] { gtk_widget_show(GTK_WIDGET(window_)); });
    }
    Status hide() override {
        return on_main([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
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
        });
    }
    Status set_icon(const Icon& icon) override {
        if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
            return std::unexpected(std::string("invalid icon size"));
        return on_main([&] {
            // The pixbuf reads the bytes as 8-bit RGB with alpha, rows of width × 4 bytes;
            // gtk_window_set_icon keeps its own reference, so both are released here.
            GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
                bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
            gtk_window_set_icon(window_, pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(bytes);
        });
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
        // No monitor gives an empty optional; this on_main reports no failure.
        return result;
    }

    GtkWindow* gtk() const { return window_; }

private:
    // Returns success whatever happened: run_on_main_sync gives nothing back.
    template <class F> Status on_main(F&& f) {
        run_on_main_sync(std::function<void()>(std::forward<F>(f)));
        return {};
    }
    std::string label_;
    GtkWindow* window_;
};

// Keeps one handle per created window, keyed by label; emitting to the front end does nothing and
// the save dialog yields no path.
class GtkShell : public Shell {
public:
    explicit GtkShell(ShellConfig& config) : config_(config) {}

    Window* find_window(std::string_view label) override {
        // The map's keys are std::string, so the label is copied to look it up; an unknown label
        // gives nullptr.
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }
    std::optional<Icon> default_window_icon() const override {
        return config_.description.default_window_icon;
    }
    void emit_to_front_end(std::string_view, const core::OrderedJson&) override {}
    const core::AppPaths& paths() const override { return config_.paths; }
    std::optional<std::filesystem::path> ask_save_path(const SaveDialogOptions&) override {
        return std::nullopt;
    }
    void exit_app(int code) override {
        // Only records the code and queues the quit, so it works from any thread;
        // run_platform_shell returns this code once gtk_main ends.
        exit_code_ = code;
        post_to_main([] { gtk_main_quit(); });
    }

    void create_windows() {
        for (const auto& w : config_.description.windows) {
            // Descriptions not marked for creation get no window and no handle, so find_window
            // returns nullptr for them.
            if (!w.create)
                continue;
            GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWindow* window = GTK_WINDOW(widget);
            gtk_window_set_title(window, w.title.c_str());
            gtk_window_set_default_size(window, static_cast<int>(w.width),
                                        static_cast<int>(w.height));
            // Minimum size hints apply only when both a minimum width and a minimum height are
            // given.
            if (w.min_width && w.min_height) {
                GdkGeometry hints{};
                hints.min_width = static_cast<int>(*w.min_width);
                hints.min_height = static_cast<int>(*w.min_height);
                gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
            }
            gtk_window_set_resizable(window, w.resizable);
            // A window that cannot be resized also requests its described size as its minimum.
            if (!w.resizable)
                gtk_widget_set_size_request(widget, static_cast<int>(w.width),
                                            static_cast<int>(w.height));
            gtk_window_set_decorated(window, w.decorations);
            gtk_window_set_keep_above(window, w.always_on_top);
            gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
            // The one skip_taskbar flag keeps the window out of both the taskbar and the pager.
            gtk_window_set_skip_pager_hint(window, w.skip_taskbar);
            if (w.transparent) {
                GdkScreen* screen = gtk_widget_get_screen(widget);
                // A screen without an RGBA visual leaves the default visual; the widget is made
                // app-paintable either way.
                if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                    gtk_widget_set_visual(widget, visual);
                gtk_widget_set_app_paintable(widget, TRUE);
            }
            // The widget keeps its own copy of the label, freed with the widget.
            g_object_set_data_full(G_OBJECT(widget), "quilm-label", g_strdup(w.label.c_str()),
                                   g_free);
            // Closing a window hides it; the program ends through the tray's Quit.
            g_signal_connect(widget, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                             nullptr);
            // A window not marked visible is built but stays unmapped until its handle shows it.
            if (w.visible)
                gtk_widget_show_all(widget);
            windows_[w.label] = std::make_unique<GtkWindowHandle>(w.label, window);
        }
    }

    int exit_code() const { return exit_code_; }

private:
    ShellConfig& config_;
    std::map<std::string, std::unique_ptr<GtkWindowHandle>> windows_;
    int exit_code_ = 0;
};

} // namespace

int run_platform_shell(ShellConfig config) {
    // Marked before GTK starts, so work that setup runs on this thread through run_on_main_sync
    // executes inline.
    mark_main_thread();
    // gtk_init_check fails when no display can be opened; the program ends with 1.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running the application: cannot open display\n");
        return 1;
    }
    GtkShell shell(config);
    shell.create_windows();
    // Setup runs on the main thread after the windows exist and before the loop; its failure ends
    // the program with 101 without entering the loop.
    if (config.setup) {
        auto status = config.setup(shell);
        if (!status) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         status.error().c_str());
            return 101;
        }
    }
    // Runs until exit_app's queued gtk_main_quit; closing a window only hides it.
    gtk_main();
    return shell.exit_code();
}

} // namespace quilm::shell
