// The tray on GTK 3: a GtkStatusIcon (shown by any system-tray host through the XEmbed
// tray protocol) with a GtkMenu for its right button. GtkStatusIcon is deprecated in
// GTK 3 but is the only tray GTK 3 itself offers.
#include <gtk/gtk.h>

#include "shell/gtk/pixbuf_linux.hpp"
#include "shell/main_thread.hpp"
#include "tray/icon_class_x11.hpp"
#include "tray/tray.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quilm::tray {

namespace {

std::expected<shell::Pixbuf, std::string> make_pixbuf(const core::Icon& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return std::unexpected(std::string("invalid icon size"));
    return shell::icon_pixbuf(icon);
}

MouseButton button_of(guint button) {
    switch (button) {
    case GDK_BUTTON_PRIMARY:
        return MouseButton::Left;
    case GDK_BUTTON_SECONDARY:
        return MouseButton::Right;
    default:
        return MouseButton::Middle;
    }
}

class StatusIconTray : public TrayHandle {
public:
    explicit StatusIconTray(TrayConfig config) : config_(std::move(config)) {}

    ~StatusIconTray() override {
        GtkStatusIcon* icon = icon_;
        GtkWidget* menu = menu_;
        auto release = [this, icon, menu] {
            if (icon) {
                g_signal_handlers_disconnect_matched(icon, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                     nullptr, this);
                gtk_status_icon_set_visible(icon, FALSE);
                g_object_unref(icon);
            }
            if (menu)
                gtk_widget_destroy(menu);
        };
        // The signal handlers point back at this object: disconnect before it is gone. A
        // main loop that cannot take the release now gets it for whenever it runs again
        // (it holds no reference to anything of this object's).
        if (shell::on_main_thread())
            release();
        else if (!shell::run_on_main_sync(release))
            shell::post_to_main(release);
    }

    // On the main thread.
    shell::Status create() {
        auto pixbuf = make_pixbuf(config_.icon);
        if (!pixbuf)
            return std::unexpected(pixbuf.error());
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& item : config_.menu) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(widget), "quilm-menu-id", g_strdup(item.id.c_str()),
                                   g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            gtk_widget_show(widget);
        }
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf->get());
        if (!icon_)
            return std::unexpected(std::string("failed to create the tray icon"));
        // Not gtk_status_icon_set_name (icon_class_x11.hpp says why).
        set_icon_window_class(icon_, config_.id);
        gtk_status_icon_set_title(icon_, config_.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(icon_, config_.tooltip.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
        gtk_status_icon_set_visible(icon_, TRUE);
        return {};
    }

    shell::Status set_tooltip(const std::string& text) override {
        return shell::run_on_main_sync(
            [&] { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); });
    }

    shell::Status set_icon(const core::Icon& icon) override {
        auto pixbuf = make_pixbuf(icon);
        if (!pixbuf)
            return std::unexpected(pixbuf.error());
        return shell::run_on_main_sync(
            [&] { gtk_status_icon_set_from_pixbuf(icon_, pixbuf->get()); });
    }

private:
    static void on_menu_item(GtkMenuItem* item, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        const char* id =
            static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quilm-menu-id"));
        if (id && tray->config_.on_menu_event)
            tray->config_.on_menu_event(id);
    }

    // Presses and releases go to the icon handler; the menu opens on the release of the
    // right button (or the left one when the menu is asked for on a left click). Handling
    // the events here keeps GTK's own activate and popup-menu signals out of the way.
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        TrayIconEvent e;
        e.button = button_of(event->button);
        switch (event->type) {
        case GDK_BUTTON_PRESS:
            e.kind = TrayIconEvent::Kind::Click;
            e.state = ButtonState::Down;
            break;
        case GDK_BUTTON_RELEASE:
            e.kind = TrayIconEvent::Kind::Click;
            e.state = ButtonState::Up;
            break;
        case GDK_2BUTTON_PRESS:
            e.kind = TrayIconEvent::Kind::DoubleClick;
            e.state = ButtonState::Down;
            break;
        default:
            return TRUE;
        }
        if (tray->config_.on_icon_event)
            tray->config_.on_icon_event(e);
        const bool menu_button =
            e.button == MouseButton::Right ||
            (tray->config_.menu_on_left_click && e.button == MouseButton::Left);
        if (menu_button && event->type == GDK_BUTTON_RELEASE)
            gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }

    TrayConfig config_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

} // namespace

std::expected<std::unique_ptr<TrayHandle>, std::string> build_status_icon_tray(TrayConfig config) {
    auto tray = std::make_unique<StatusIconTray>(std::move(config));
    shell::Status created;
    if (auto ran = shell::run_on_main_sync([&] { created = tray->create(); }); !ran)
        return std::unexpected(ran.error());
    if (!created)
        return std::unexpected(created.error());
    return tray;
}

} // namespace quilm::tray

G_GNUC_END_IGNORE_DEPRECATIONS
