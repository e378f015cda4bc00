#include "platform/opener.h"

#include "common/url.h"
#include "platform/gobject.h"

#include <gio/gio.h>

#include <algorithm>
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
