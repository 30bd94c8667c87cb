// A desktop notification server for the desktop tests: it takes the name
// org.freedesktop.Notifications on the session bus, answers Notify with a new id and
// appends each notification to a file as one JSON line {"app", "summary", "body"}, the
// body as it was received. Prints "ready" once it holds the name, and "capabilities" each
// time it is asked for them; ends on SIGTERM or SIGINT. With --body-markup its
// capabilities name "body-markup": it reads the body as markup, as many servers do.
//   notification_server [--body-markup] FILE
#include "tests/support/notifications_interface.hpp"

#include <cstdio>
#include <gio/gio.h>
#include <glib-unix.h>
#include <string>

namespace {

// The record file is opened anew in append mode for each Notify, so a file that cannot be opened
// only loses that line, and the caller still gets an id.
std::string record_file;
bool body_markup = false;
// Pre-incremented before each reply, so the first notification gets id 1 and ids are never reused
// while the server runs.
guint32 last_id = 0;

std::string json_text(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += *p;
        }
    }
    return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (name == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // "&s" borrows the string from `parameters` rather than copying it, which holds because
        // every use comes before this handler returns.
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 1, "u", &replaces);
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        if (FILE* f = std::fopen(record_file.c_str(), "a")) {
            std::fprintf(f, "{\"app\": %s, \"summary\": %s, \"body\": %s}\n",
                         json_text(app).c_str(), json_text(summary).c_str(),
                         json_text(body).c_str());
            // The line is written and the file closed before the reply is sent, so a caller that
            // reads the file after Notify returns already finds the line.
            std::fclose(f);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++last_id));
    } else if (name == "GetCapabilities") {
        std::printf("capabilities\n");
        std::fflush(stdout);
        // Without --body-markup, the null at index 1 ends the list early, so only "body" is
        // announced.
        const gchar* caps[] = {"body", body_markup ? "body-markup" : nullptr, nullptr};
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", const_cast<gchar**>(caps)));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "quilm-test", "quilm", "1", "1.2"));
    } else {
        // Any other method gets an empty reply rather than an error.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// Method calls only; there are no property handlers.
const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

// GDBus runs this once the bus connection exists and before the name is owned, so the object is
// registered before "ready" is printed.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* node = static_cast<GDBusNodeInfo*>(data);
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                           node->interfaces[0], &kVTable, nullptr, nullptr,
                                           &error)) {
        std::fprintf(stderr, "notification_server: %s\n", error->message);
        std::exit(1);
    }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// With DO_NOT_QUEUE, a name that another client already owns ends the server instead of waiting in
// the queue.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "notification_server: could not own %s\n", name);
    std::exit(1);
}

gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // The source is removed, so only the first signal quits the loop.
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    // The flag counts only as the first of exactly two arguments; the file is always the last
    // argument.
    body_markup = argc == 3 && std::string(argv[1]) == "--body-markup";
    if (argc != 2 && !body_markup) {
        std::fprintf(stderr, "usage: notification_server [--body-markup] FILE\n");
        return 2;
    }
    record_file = argv[argc - 1];
    GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml(quilm::test::kNotificationsIntrospection, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_name,
                                       on_name_lost, node, nullptr);
    g_main_loop_run(loop);
    // The name is released only after a signal has stopped the loop.
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    return 0;
}
