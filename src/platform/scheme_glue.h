// scheme_glue.h — the window shell's own bridge between WebKit's scheme requests and Request/Response.
// Internal to src/platform; main thread only.
#pragma once

#include "platform/scheme.h"

#include <webkit/webkit.h>

namespace platform::detail {

Request read_request(WebKitURISchemeRequest* request);
void finish(WebKitURISchemeRequest* request, Response response);
Responder make_responder(WebKitURISchemeRequest* request);

}  // namespace platform::detail
