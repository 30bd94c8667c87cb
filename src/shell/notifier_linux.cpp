// The freedesktop notification server, reached with GDBus on the session bus: one Notify
// call per notification, asynchronous on the main loop, never waiting longer than the
// answer limit for the bus or the server.
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>

#include "shell/notifications.hpp"

namespace quilm::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One notification on its way: answered once, by the first of the bus, the server's reply
// and the deadline; each pending callback holds a reference.
struct Pending {
    Notification notification;
    NotifyDone done;
    GCancellable* cancellable = g_cancellable_new();
    guint deadline = 0;

    ~Pending() {
        if (deadline)
            g_source_remove(deadline);
        g_object_unref(cancellable);
    }

    void answer(std::expected<void, std::string> outcome) {
        if (!done)
            return;
        auto finish = std::move(done);
        done = nullptr;
        if (deadline) {
            g_source_remove(deadline);
            deadline = 0;
        }
        g_cancellable_cancel(cancellable);
        finish(std::move(outcome));
    }
};

using PendingRef = std::shared_ptr<Pending>;

// A reference for a C callback's user data; the callback takes it back with `take`.
gpointer hold(const PendingRef& pending) {
    return new PendingRef(pending);
}
PendingRef take(gpointer data) {
    std::unique_ptr<PendingRef> ref(static_cast<PendingRef*>(data));
    return *ref;
}

std::string error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    PendingRef pending = take(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply)
        return pending->answer(std::unexpected(
            fmt::format("the notification server did not take it ({})", error_text(error))));
    g_variant_unref(reply);
    pending->answer({});
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    PendingRef pending = take(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus)
        return pending->answer(
            std::unexpected(fmt::format("no session bus ({})", error_text(error))));
    // The shared session connection would end the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (!pending->done) {
        g_object_unref(bus);
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const Notification& n = pending->notification;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    // (-1: the server's own).
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Quilm", 0u, "", n.title.c_str(),
                                   n.body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kNotificationAnswerLimit.count()), pending->cancellable,
                           on_reply, hold(pending));
    g_object_unref(bus);
}

gboolean on_deadline(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->deadline = 0;
    pending->answer(std::unexpected(fmt::format(
        "the notification server did not answer within {} ms", kNotificationAnswerLimit.count())));
    return G_SOURCE_REMOVE;
}

class FreedesktopNotifier : public Notifier {
public:
    void show(const Notification& notification, NotifyDone done) override {
        auto pending = std::make_shared<Pending>();
        pending->notification = notification;
        pending->done = std::move(done);
        // The deadline holds no reference: answering or destroying the notification
        // removes it first.
        pending->deadline = g_timeout_add(static_cast<guint>(kNotificationAnswerLimit.count()),
                                          on_deadline, pending.get());
        g_bus_get(G_BUS_TYPE_SESSION, pending->cancellable, on_bus, hold(pending));
    }
};

} // namespace

std::shared_ptr<Notifier> make_desktop_notifier() {
    return std::make_shared<FreedesktopNotifier>();
}

} // namespace quilm::shell
