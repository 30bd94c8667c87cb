// The other application of the desktop paste tests: a window with one text entry that has
// the focus. Prints "ready <window id>" once the window is mapped, then the entry's text
// for every line read on standard input, and once more when standard input closes, then
// exits.
#include <cstdio>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

void print_text(GtkEntry* entry) {
    std::printf("%s\n", gtk_entry_get_text(entry));
    std::fflush(stdout);
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
    std::printf("ready %lu\n",
                static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
    std::fflush(stdout);
    return FALSE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* entry = static_cast<GtkEntry*>(data);
    gchar* line = nullptr;
    GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    g_free(line);
    print_text(entry);
    if (status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN)
        return TRUE;
    gtk_main_quit();
    return FALSE;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "paste target");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 60);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                   entry);

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
