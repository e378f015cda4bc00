#include "platform/opener.h"

#include "common/log.h"
#include "common/url.h"
#include "platform/gobject.h"
#include "platform/runtime.h"
#include "platform/ui.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>

namespace platform {

Result<void> open_uri(std::string_view text, std::span<const std::string_view> refused_schemes) {
    auto parsed = url::parse(text);
    if (!parsed) return common::fail("not a URL");
    if (std::find(refused_schemes.begin(), refused_schemes.end(), parsed->scheme()) != refused_schemes.end()) {
        return common::fail("not a link the system opens");
    }
    auto href = parsed->href();
    GErrorOut error;
    if (g_app_info_launch_default_for_uri(href.c_str(), nullptr, error.out())) return {};
    if (!error) return common::fail("unknown error");
    bool no_handler =
        error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_NOT_SUPPORTED ||
                                        error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED);
    if (no_handler) return common::fail("no app is registered for this link; is the client installed?");
    return common::fail(error->message);
}

}  // namespace platform

namespace platform {
namespace {

struct Reveal {
    GRef<GDBusConnection> bus;
    std::string folder_uri;
};

// The file manager's answer. Any error reply (nothing owns the name, the method is unknown) falls back to the
// folder; opening it waits for the handler to start, so it goes to the blocking pool.
void revealed(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GErrorOut error;
    if (GVariant* reply = g_dbus_connection_call_finish(reveal->bus.get(), result, error.out())) {
        g_variant_unref(reply);
        return;
    }
    runtime::spawn_blocking([uri = std::move(reveal->folder_uri)] {
        GErrorOut failed;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, failed.out())) {
            logging::target("platform::opener")
                ->warn("opening {} failed: {}", uri, failed ? failed->message : "unknown error");
        }
    });
}

}  // namespace

Result<void> reveal_file(const std::filesystem::path& file) {
    ui::assert_main_thread();
    GErrorOut error;
    GChars uri(g_filename_to_uri(file.c_str(), nullptr, error.out()));
    if (!uri) return common::fail(error ? error->message : "not a file path");
    GChars folder_uri(g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr));
    auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return common::fail(error ? error->message : "no session bus");

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.get());
    auto* reveal = new Reveal{bus, folder_uri ? folder_uri.get() : ""};
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, revealed, reveal);
    return {};
}

}  // namespace platform
