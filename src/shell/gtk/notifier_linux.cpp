// The freedesktop notification server, reached with GDBus on the session bus: one Notify
// call per notification, asynchronous on the main loop, never waiting longer than the
// answer limit for the bus or the server. A server that reads the body as markup gets it
// escaped, so it shows the plain text it is: the notification goes to the unique name of
// the server that answered GetCapabilities, so a server that takes the name in between
// never gets a body escaped for another.
#include <cstdint>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/notifications.hpp"

namespace quilm::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The server that holds the name, by its unique name, and whether it reads the body as
// markup.
struct ServerAnswer {
    std::string owner;
    bool body_markup = false;
};

// The server that holds the name and whether it reads the body as markup: asked once
// (GetCapabilities), and asked again once another server takes the name or the bus
// connection is a new one. Each of those starts a new generation, so an answer that was
// asked of the server before cannot stand for the one after.
class ServerCapabilities {
public:
    ~ServerCapabilities() { forget_bus(); }

    std::uint64_t generation() const { return generation_; }

    // The answer for the server on `bus`, if it has been asked.
    std::optional<ServerAnswer> answer(GDBusConnection* bus) {
        if (bus != bus_) {
            forget_bus();
            bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
            watch_ = g_dbus_connection_signal_subscribe(
                bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", kService, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this,
                nullptr);
        }
        return answer_;
    }
    // Keeps an answer asked in `generation`; false when the name or the bus has changed
    // since, and the answer is not that of the server that holds the name now.
    bool remember(GDBusConnection* bus, std::uint64_t generation, const ServerAnswer& answer) {
        if (bus != bus_ || generation != generation_)
            return false;
        answer_ = answer;
        return true;
    }

private:
    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer self) {
        auto* capabilities = static_cast<ServerCapabilities*>(self);
        ++capabilities->generation_;
        capabilities->answer_.reset();
    }
    void forget_bus() {
        if (bus_) {
            g_dbus_connection_signal_unsubscribe(bus_, watch_);
            g_object_unref(bus_);
        }
        bus_ = nullptr;
        watch_ = 0;
        ++generation_;
        answer_.reset();
    }

    GDBusConnection* bus_ = nullptr;
    std::uint64_t generation_ = 0;
    guint watch_ = 0;
    std::optional<ServerAnswer> answer_;
};

// One notification on its way: answered once, by the first of the bus, the server's reply
// and the deadline; each pending callback holds a reference.
struct Pending {
    std::shared_ptr<ServerCapabilities> capabilities;
    Notification notification;
    NotifyDone done;
    GCancellable* cancellable = g_cancellable_new();
    guint deadline = 0;
    std::uint64_t asked_generation = 0; // of the capabilities asked for or used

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

void ask_capabilities(GDBusConnection* bus, const PendingRef& pending);

// `to_owner`: the notification went to the unique name of the server that answered, not to
// the well-known name.
void on_reply(GObject* source, GAsyncResult* result, gpointer data, bool to_owner) {
    PendingRef pending = take(data);
    auto* bus = G_DBUS_CONNECTION(source);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
    if (!reply) {
        // The server that answered has let the name go since: the one that holds it now is
        // asked, within the notification's deadline.
        if (to_owner && pending->done &&
            pending->capabilities->generation() != pending->asked_generation &&
            (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
            g_error_free(error);
            return ask_capabilities(bus, pending);
        }
        return pending->answer(std::unexpected(
            fmt::format("the notification server did not take it ({})", error_text(error))));
    }
    g_variant_unref(reply);
    pending->answer({});
}
void on_owner_reply(GObject* source, GAsyncResult* result, gpointer data) {
    on_reply(source, result, data, true);
}
void on_name_reply(GObject* source, GAsyncResult* result, gpointer data) {
    on_reply(source, result, data, false);
}

// To the server of `answer`; without one, to whichever server holds the name, with the body
// as it is.
void send_notify(GDBusConnection* bus, const PendingRef& pending,
                 const std::optional<ServerAnswer>& answer) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const Notification& n = pending->notification;
    const std::string body = answer && answer->body_markup ? markup_escaped(n.body) : n.body;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    // (-1: the server's own).
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Quilm", 0u, "", n.title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, answer ? answer->owner.c_str() : kService, kPath, kService,
                           "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kNotificationAnswerLimit.count()), pending->cancellable,
                           answer ? on_owner_reply : on_name_reply, hold(pending));
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data);

void ask_capabilities(GDBusConnection* bus, const PendingRef& pending) {
    pending->asked_generation = pending->capabilities->generation();
    // Sent as a message of its own, so the reply names the server that sent it.
    GDBusMessage* call =
        g_dbus_message_new_method_call(kService, kPath, kService, "GetCapabilities");
    g_dbus_connection_send_message_with_reply(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              static_cast<int>(kNotificationAnswerLimit.count()),
                                              nullptr, pending->cancellable, on_capabilities,
                                              hold(pending));
    g_object_unref(call);
}

// The server's answer: its unique name and whether it reads markup; nothing when no
// server answered as one.
std::optional<ServerAnswer> read_capabilities(GDBusMessage* reply) {
    GVariant* body = g_dbus_message_get_body(reply);
    const gchar* sender = g_dbus_message_get_sender(reply);
    if (g_dbus_message_get_message_type(reply) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN || !body ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(as)")) || !sender ||
        !g_dbus_is_unique_name(sender))
        return std::nullopt;
    ServerAnswer answer{sender, false};
    GVariantIter* names = nullptr;
    g_variant_get(body, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name))
        answer.body_markup = answer.body_markup || std::string_view(name) == "body-markup";
    g_variant_iter_free(names);
    return answer;
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    PendingRef pending = take(data);
    auto* bus = G_DBUS_CONNECTION(source);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(bus, result, nullptr);
    std::optional<ServerAnswer> answer;
    if (reply) {
        answer = read_capabilities(reply);
        g_object_unref(reply);
    }
    if (!pending->done)
        return;
    // Without an answer the body goes as it is, and Notify says what became of it; the
    // server is asked again next time.
    if (answer) {
        // The answer of a server that has let the name go since: the one that holds it
        // now is asked, within the notification's deadline.
        if (!pending->capabilities->remember(bus, pending->asked_generation, *answer))
            return ask_capabilities(bus, pending);
    }
    send_notify(bus, pending, answer);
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
    if (auto answer = pending->capabilities->answer(bus)) {
        pending->asked_generation = pending->capabilities->generation();
        send_notify(bus, pending, answer);
    } else {
        ask_capabilities(bus, pending);
    }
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
