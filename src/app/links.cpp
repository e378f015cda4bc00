#include "app/links.h"

#include "common/log.h"
#include "common/text.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace agent::clients {

Result<void> open_link(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return common::fail("not a URL");
    // Schemes that name something on this machine or run code are never handed to another program.
    static constexpr std::string_view local_schemes[] = {"file", "javascript", "data", "about", "blob",
                                                         "tolvo", "tolvoapp", "tolvoagent", "ipc"};
    for (auto scheme : local_schemes) {
        if (parsed->scheme() == scheme) return common::fail("not a link the system opens");
    }
    auto href = parsed->href();
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(href.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "unknown error";
    bool no_handler = error && error->domain == G_IO_ERROR &&
                      (error->code == G_IO_ERROR_NOT_SUPPORTED || error->code == G_IO_ERROR_NOT_FOUND ||
                       error->code == G_IO_ERROR_FAILED);
    if (error) g_error_free(error);
    if (no_handler) return common::fail("no app is registered for this link; is the client installed?");
    return common::fail(message);
}

}  // namespace agent::clients

namespace web_tiles {

void open_externally(std::string url) {
    try {
        std::thread([url = std::move(url)] {
            auto opened = agent::clients::open_link(url);
            if (!opened) {
                static auto log = logging::target("tolvo_desktop_lib::web_tiles");
                log->warn("opening {} failed: {}", url, opened.error());
            }
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::exit(101);
    }
}

}  // namespace web_tiles

namespace links {

std::optional<std::string> external_link(const url::Url& url) {
    auto scheme = url.scheme();
    if (scheme == "tel" || scheme == "mailto") return url.href();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string host = common::ascii_lower(url.hostname());
    if (host.empty()) return std::nullopt;
    if (host == "localhost" || host.ends_with(".localhost")) return std::nullopt;
    return url.href();
}

}  // namespace links
