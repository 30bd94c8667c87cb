// The freedesktop notifier on a private session bus (GTestDBus) with two notification
// servers of the test's own, one after the other holding the name.
#include "tests/support/notifications_interface.hpp"

#include <expected>
#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/notifications.hpp"

using namespace quilm;

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Runs the main loop until `done` holds; false when it did not within 10 s.
bool run_until(const std::function<bool()>& done) {
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// A notification server on its own connection to the bus. Its GetCapabilities calls are
// answered when the test says, with or without "body-markup".
struct Server {
    GDBusConnection* bus = nullptr;
    guint object = 0;
    bool body_markup;
    bool answer_at_once;
    std::vector<GDBusMethodInvocation*> held; // GetCapabilities calls not answered yet
    std::vector<std::string> bodies;          // of each Notify, as received

    Server(const char* address, bool markup, bool at_once)
        : body_markup(markup), answer_at_once(at_once) {
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus)
            throw std::runtime_error(error->message);
        GDBusNodeInfo* node =
            g_dbus_node_info_new_for_xml(quilm::test::kNotificationsIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        object = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
        g_dbus_node_info_unref(node);
    }
    ~Server() {
        for (auto* invocation : held)
            g_object_unref(invocation);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    std::string unique_name() const { return g_dbus_connection_get_unique_name(bus); }
    // RequestName or ReleaseName on the bus; the bus's answer code.
    guint32 name_call(const char* method) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            std::string(method) == "RequestName" ? g_variant_new("(su)", kName, 0u)
                                                 : g_variant_new("(s)", kName),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 code = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &code);
            g_variant_unref(reply);
        }
        return code;
    }
    void answer(GDBusMethodInvocation* invocation) {
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        if (body_markup)
            g_variant_builder_add(&names, "s", "body-markup");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
    }
    void answer_held() {
        for (auto* invocation : held)
            answer(invocation); // takes the reference
        held.clear();
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Server*>(data);
        if (std::string(method) == "GetCapabilities") {
            if (self->answer_at_once)
                return self->answer(invocation);
            self->held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
        }
        const gchar* body = nullptr;
        g_variant_get_child(parameters, 4, "&s", &body);
        self->bodies.emplace_back(body);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", static_cast<guint32>(self->bodies.size())));
    }
};

} // namespace

TEST(FreedesktopNotifier, AnAnswerFromTheServerThatLetTheNameGoIsNotKept) {
    GTestDBus* test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(test_bus);
    const char* address = g_test_dbus_get_bus_address(test_bus);
    {
        // The old server reads markup and answers late; the new one reads plain text.
        Server old_server(address, true, false), new_server(address, false, true);
        ASSERT_EQ(old_server.name_call("RequestName"), 1u); // the primary owner
        auto notifier = shell::make_desktop_notifier();
        std::vector<std::expected<void, std::string>> outcomes;
        auto done = [&](std::expected<void, std::string> outcome) {
            outcomes.push_back(std::move(outcome));
        };
        const std::string body = "a <b> & c";
        notifier->show({"Quilm", body}, done);
        ASSERT_TRUE(run_until([&] { return !old_server.held.empty(); }))
            << "the notifier did not ask the old server for its capabilities";

        // The name goes to the new server before the old one answers; the test's own watch
        // on the notifier's connection sees the change after the notifier's does.
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        std::string owner;
        guint watch = g_dbus_connection_signal_subscribe(
            session, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kName, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                const gchar* new_owner = nullptr;
                g_variant_get_child(parameters, 2, "&s", &new_owner);
                *static_cast<std::string*>(data) = new_owner;
            },
            &owner, nullptr);
        // A round trip, so the watch is in place before the name changes.
        g_dbus_connection_call_sync(session, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ASSERT_EQ(old_server.name_call("ReleaseName"), 1u);
        ASSERT_EQ(new_server.name_call("RequestName"), 1u);
        ASSERT_TRUE(run_until([&] { return owner == new_server.unique_name(); }))
            << "the name change did not reach the notifier's connection";
        old_server.answer_held();
        ASSERT_TRUE(run_until([&] { return outcomes.size() == 1; }))
            << "the first notification was not answered";

        notifier->show({"Quilm", body}, done);
        ASSERT_TRUE(run_until([&] { return outcomes.size() == 2; }))
            << "the second notification was not answered";
        for (const auto& outcome : outcomes)
            EXPECT_TRUE(outcome) << outcome.error();
        // The server that holds the name reads plain text: both bodies reach it as written.
        EXPECT_EQ(new_server.bodies, (std::vector<std::string>{body, body}));
        EXPECT_TRUE(old_server.bodies.empty());
        g_dbus_connection_signal_unsubscribe(session, watch);
        g_object_unref(session);
    }
    g_test_dbus_down(test_bus);
    g_object_unref(test_bus);
}

namespace {

// Holds back the first Notify the notifier's connection sends, until the test sends it on.
struct HeldNotify {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    guint filter = 0;
    std::mutex mutex;
    GDBusMessage* held = nullptr;
    bool passed = false;

    HeldNotify() { filter = g_dbus_connection_add_filter(session, on_message, this, nullptr); }
    ~HeldNotify() {
        g_dbus_connection_remove_filter(session, filter);
        if (held)
            g_object_unref(held);
        g_object_unref(session);
    }
    bool holding() {
        std::lock_guard lock(mutex);
        return held != nullptr;
    }
    // Sends the held message on as it was, with the serial its reply is awaited by.
    void send_on() {
        GDBusMessage* message = nullptr;
        {
            std::lock_guard lock(mutex);
            std::swap(message, held);
            passed = true;
        }
        g_dbus_connection_send_message(session, message, G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL,
                                       nullptr, nullptr);
        g_object_unref(message);
    }

    // On GDBus's own thread.
    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer data) {
        auto* self = static_cast<HeldNotify*>(data);
        std::lock_guard lock(self->mutex);
        if (incoming || self->passed || self->held ||
            std::string_view(g_dbus_message_get_member(message) ? g_dbus_message_get_member(message)
                                                                : "") != "Notify")
            return message;
        self->held = message; // the filter's reference
        return nullptr;
    }
};

} // namespace

TEST(FreedesktopNotifier, ANotificationGoesToTheServerThatAnsweredForIt) {
    struct Case {
        const char* name;
        bool answered_server_runs; // once the other server has taken the name
    };
    const std::string body = "a <b> & c";
    for (const Case c : {Case{"runs on", true}, Case{"has gone", false}}) {
        SCOPED_TRACE(c.name);
        GTestDBus* test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(test_bus);
        const char* address = g_test_dbus_get_bus_address(test_bus);
        {
            // The first server reads markup, the second plain text.
            auto first = std::make_unique<Server>(address, true, true);
            Server second(address, false, true);
            ASSERT_EQ(first->name_call("RequestName"), 1u);
            HeldNotify hold;
            auto notifier = shell::make_desktop_notifier();
            std::vector<std::expected<void, std::string>> outcomes;
            notifier->show({"Quilm", body}, [&](std::expected<void, std::string> outcome) {
                outcomes.push_back(std::move(outcome));
            });
            ASSERT_TRUE(run_until([&] { return hold.holding(); }))
                << "the notifier sent no notification";

            // The name changes hands after the first server answered for the notification.
            ASSERT_EQ(first->name_call("ReleaseName"), 1u);
            if (!c.answered_server_runs)
                first.reset();
            ASSERT_EQ(second.name_call("RequestName"), 1u);
            hold.send_on();
            ASSERT_TRUE(run_until([&] { return outcomes.size() == 1; }))
                << "the notification was not answered";
            EXPECT_TRUE(outcomes[0]) << outcomes[0].error();
            if (c.answered_server_runs) {
                // The server that answered gets the body escaped for it.
                EXPECT_EQ(first->bodies, std::vector<std::string>{shell::markup_escaped(body)});
                EXPECT_TRUE(second.bodies.empty());
            } else {
                // It has gone: the server that holds the name now is asked, and gets the
                // body as its answer wants it.
                EXPECT_EQ(second.bodies, std::vector<std::string>{body});
            }
        }
        g_test_dbus_down(test_bus);
        g_object_unref(test_bus);
    }
}
