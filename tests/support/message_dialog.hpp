// Finding and reading the message dialog a desktop test expects the program to show, so
// the test can note what it says and close it as a user would.
#pragma once

#include <gtk/gtk.h>
#include <string>

namespace quilm::test {

struct ShownDialog {
    std::string title;
    std::string text;
    std::string secondary;
};

// The first message dialog that is on screen, or null when none is.
inline GtkMessageDialog* visible_message_dialog() {
    GtkMessageDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_MESSAGE_DIALOG(w->data);
    g_list_free(windows);
    return found;
}

inline ShownDialog read_message_dialog(GtkMessageDialog* dialog) {
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
    ShownDialog shown{title ? title : "", text ? text : "", secondary ? secondary : ""};
    g_free(text);
    g_free(secondary);
    return shown;
}

} // namespace quilm::test
