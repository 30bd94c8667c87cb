// The freedesktop notification server, reached with GDBus on the session bus: one Notify
// call per notification, asynchronous on the main loop, never waiting longer than the
// answer limit for the bus or the server. A server that reads the body as markup gets it
// escaped, so it shows the plain text it is.
#include <cstdint>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/notifications.hpp"

namespace quilm::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Whether the server that holds the name reads the body as markup: asked once
// (GetCapabilities), and asked again once another server takes the name or the bus
// connection is a new one. Each of those starts a new generation, so an answer that was
// asked of the server before cannot stand for the one after.
class ServerCapabilities {
public:
    ~ServerCapabilities() { forget_bus(); }

    std::uint64_t generation() const { return generation_; }

    // The answer for the server on `bus`, if it has been asked.
    std::optional<bool> body_markup(GDBusConnection* bus) {
        if (bus != bus_) {
            forget_bus();
            bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
            watch_ = g_dbus_connection_signal_subscribe(
                bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", kService, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this,
                nullptr);
        }
        return body_markup_;
    }
    // Keeps an answer asked in `generation`; false when the name or the bus has changed
    // since, and the answer is not that of the server that holds the name now.
    bool remember(GDBusConnection* bus, std::uint64_t generation, bool body_markup) {
        if (bus != bus_ || generation != generation_)
            return false;
        body_markup_ = body_markup;
        return true;
    }

private:
    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer self) {
        auto* capabilities = static_cast<ServerCapabilities*>(self);
        ++capabilities->generation_;
        capabilities->body_markup_.reset();
    }
    void forget_bus() {
        if (bus_) {
            g_dbus_connection_signal_unsubscribe(bus_, watch_);
            g_object_unref(bus_);
        }
        bus_ = nullptr;
        watch_ = 0;
        ++generation_;
        body_markup_.reset();
    }

    GDBusConnection* bus_ = nullptr;
    std::uint64_t generation_ = 0;
    guint watch_ = 0;
    std::optional<bool> body_markup_;
};

// One notification on its way: answered once, by the first of the bus, the server's reply
// and the deadline; each pending callback holds a reference.
struct Pending {
    std::shared_ptr<ServerCapabilities> capabilities;
    Notification notification;
    NotifyDone done;
    GCancellable* cancellable = g_cancellable_new();
    guint deadline = 0;
    std::uint64_t asked_generation = 0; // of the capabilities asked for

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

void send_notify(GDBusConnection* bus, const PendingRef& pending, bool body_markup) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const Notification& n = pending->notification;
    const std::string body = body_markup ? markup_escaped(n.body) : n.body;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    // (-1: the server's own).
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Quilm", 0u, "", n.title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kNotificationAnswerLimit.count()), pending->cancellable,
                           on_reply, hold(pending));
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data);

void ask_capabilities(GDBusConnection* bus, const PendingRef& pending) {
    pending->asked_generation = pending->capabilities->generation();
    g_dbus_connection_call(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kNotificationAnswerLimit.count()), pending->cancellable,
                           on_capabilities, hold(pending));
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    PendingRef pending = take(data);
    auto* bus = G_DBUS_CONNECTION(source);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
    if (!pending->done) {
        if (reply)
            g_variant_unref(reply);
        g_clear_error(&error);
        return;
    }
    // Without an answer the body goes as it is, and Notify says what became of it; the
    // server is asked again next time.
    bool body_markup = false;
    if (reply) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_loop(names, "&s", &name))
            body_markup = body_markup || std::string_view(name) == "body-markup";
        g_variant_iter_free(names);
        g_variant_unref(reply);
        // The answer of a server that has let the name go since: the one that holds it
        // now is asked, within the notification's deadline.
        if (!pending->capabilities->remember(bus, pending->asked_generation, body_markup))
            return ask_capabilities(bus, pending);
    }
    g_clear_error(&error);
    send_notify(bus, pending, body_markup);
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
    if (auto body_markup = pending->capabilities->body_markup(bus))
        send_notify(bus, pending, *body_markup);
    else
        ask_capabilities(bus, pending);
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
        pending->capabilities = capabilities_;
        pending->notification = notification;
        pending->done = std::move(done);
        // The deadline holds no reference: answering or destroying the notification
        // removes it first.
        pending->deadline = g_timeout_add(static_cast<guint>(kNotificationAnswerLimit.count()),
                                          on_deadline, pending.get());
        g_bus_get(G_BUS_TYPE_SESSION, pending->cancellable, on_bus, hold(pending));
    }

private:
    std::shared_ptr<ServerCapabilities> capabilities_ = std::make_shared<ServerCapabilities>();
};

} // namespace

std::shared_ptr<Notifier> make_desktop_notifier() {
    return std::make_shared<FreedesktopNotifier>();
}

} // namespace quilm::shell
