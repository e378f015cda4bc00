// notifications.cpp — the Notifications facility over GDBus: one asynchronous Notify call per notification.
//
// The session bus connection is GIO's shared one, fetched asynchronously too, so the main thread never waits on the
// bus. The call carries the application's name, no icon, no actions and no hints, and lets the service choose how
// long the notification stays. Main thread: the replies are delivered to the main context of the thread that asked.
#include "platform/facilities.h"

#include "common/quote.h"
#include "platform/gobject.h"
#include "platform/ui.h"

#include <gio/gio.h>

namespace platform {
namespace {

struct Pending {
    std::string summary, body;
    std::function<void(std::string)> failed;

    void fail(const GErrorOut& error) {
        if (failed) failed(error ? error->message : "unknown error");
    }
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorOut error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    pending->fail(error);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorOut error;
    auto bus = GRef<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (!bus) {
        pending->fail(error);
        return;
    }
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Tolvo", 0u, "", pending->summary.c_str(),
                                        pending->body.c_str(), nullptr, nullptr, -1);
    g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, pending.release());
}

}  // namespace

void Notifications::show(const std::string& summary, const std::string& body,
                         std::function<void(std::string)> failed) const {
    ui::assert_main_thread();
    auto* pending = new Pending{summary, common::html_escape(body), std::move(failed)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, pending);
}

}  // namespace platform
