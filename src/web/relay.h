// relay.h — the relay pages of hosted applications: "tolvoapp://tolvo-relay/foreign-frame.html" and
// "/foreign-frame.js", two files of the active web build served with fixed security headers.
//
// The HTML page may be framed only by "tolvo://app" and by pages of the scheme "tolvoapp"; the script by no page.
// Checks run in a fixed order (method, path as received, state), so a POST or an unknown path gets its refusal
// also while the needs-update page is shown. Every outcome is a response. Runs on the blocking pool, several at a
// time; it works only on its inputs and the two files and takes no lock.
#pragma once

#include "platform/scheme.h"
#include "web/web_root.h"

#include <string_view>

namespace relay {

platform::Response handle(const web_root::WebRoot& root, const platform::Request& request);
// A refusal: the status, "Content-Type", "Cache-Control: no-store" and "x-content-type-options: nosniff", in this
// order, and the text.
platform::Response plain(int status, std::string_view text);

}  // namespace relay
