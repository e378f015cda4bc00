// scheme.h — the content scheme "tolvo": the active web build's files, or the needs-update page.
//
// Requests must name the host "app" and use GET or HEAD. A build serves its folder, percent-decoded path walked
// segment by segment (".." refused, "." skipped), a folder served through its "index.html", and any extension-less
// path that names no file answered with the build's "index.html" (the single-page fallback). Nothing outside the
// build folder is ever served, also not through a symbolic link. Served files carry their Content-Type and
// "Cache-Control: no-cache"; refusals are short plain-text bodies. Runs on the blocking pool, several at a time.
#pragma once

#include "platform/scheme.h"
#include "web/web_root.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scheme {

// A request URI split as received: the host without user or port, and the path still percent-encoded, without
// query or fragment ("/" when empty). Shared by the schemes "tolvo" and "tolvoapp".
struct Target {
    bool has_authority = false;
    std::string host;
    std::string path;
};
Target parse_target(std::string_view uri);

// `language` is the stored two-letter tag of the interface language, or empty; the needs-update page follows it.
platform::Response handle(const web_root::WebRoot& root, const platform::Request& request,
                          std::string_view language = {});
platform::Response plain(int status, std::string_view text);
std::string mime_type(std::string_view path);

// The needs-update page with its placeholders filled; the error text is HTML-escaped. `language` is the stored
// two-letter tag, or empty.
std::string needs_update_page(std::uint64_t min_build, const std::optional<std::string>& error,
                              std::string_view language);

}  // namespace scheme
