// The desktop's light or dark look, as GTK's settings and GTK_THEME tell it.
#include <gtk/gtk.h>
#include <string>

#include "shell/gtk/gtk_shell_linux.hpp"

namespace quilm::shell {

namespace {

// Lowercases the name so that "Adwaita-Dark" and "adwaita:DARK" both count as dark; a null name
// reads as empty, which is light.
bool theme_name_is_dark(const char* name) {
    std::string theme = name ? name : "";
    for (auto& c : theme)
        c = static_cast<char>(g_ascii_tolower(c));
    return theme.ends_with("-dark") || theme.ends_with(":dark");
}

} // namespace

std::string current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const char* forced = g_getenv("GTK_THEME");
    // A non-empty GTK_THEME is judged instead of the settings' theme name, and an empty one is
    // ignored; a dark variant asked for in the settings makes the look dark whatever the name
    // says.
    bool dark = prefer_dark || theme_name_is_dark(forced && *forced ? forced : name);
    g_free(name);
    return dark ? "dark" : "light";
}

} // namespace quilm::shell
