// scheme_glue.h — the window shell's own bridge between WebKit's scheme requests and Request/Response.
// Internal to src/platform; main thread only.
#pragma once

#include "common/result.h"
#include "platform/scheme.h"

#include <webkit/webkit.h>

namespace platform::detail {

// Fails when the body cannot be read to its end.
Result<Request> read_request(WebKitURISchemeRequest* request);
Result<std::string> read_body(GInputStream* body);
void finish(WebKitURISchemeRequest* request, Response response);
Responder make_responder(WebKitURISchemeRequest* request);

}  // namespace platform::detail
