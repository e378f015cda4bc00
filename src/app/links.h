// links.h — links that leave the application, handed to the system's default program for them.
//
// `agent::clients::open_link` is the one place that asks the system to open a URL (GIO's default handler for the
// URL's scheme; no shell, no option parsing). It only ever hands on the serialisation of a parsed absolute URL of
// a kind another program may open, so the text a handler receives never begins with "-" and never names a local
// file or script. It returns once the handler has been started. `web_tiles::open_externally` does the same on a
// thread of its own, for callers that must not wait (the main thread). `external_link` is the rule for links that
// the page asks to open: mail and telephone links, and web pages not on this machine's "localhost" names.
#pragma once

#include "common/result.h"
#include "common/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace agent::clients {

Result<void> open_link(std::string_view url);

}  // namespace agent::clients

namespace web_tiles {

void open_externally(std::string url);

}  // namespace web_tiles

namespace links {

// The text to open for a parsed URL, or nothing when the application does not let the system open it.
std::optional<std::string> external_link(const url::Url& url);

}  // namespace links
