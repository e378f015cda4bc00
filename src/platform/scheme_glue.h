// scheme_glue.h — the window shell's own bridge between WebKit's scheme requests and Request/Response.
// Internal to src/platform; main thread only.
#pragma once

#include "common/result.h"
#include "platform/gobject.h"
#include "platform/scheme.h"

#include <webkit/webkit.h>

namespace platform::detail {

// Fails when the body cannot be read to its end.
Result<Request> read_request(WebKitURISchemeRequest* request);
// `announced`: the request's Content-Length, or 0. It only sizes the first buffer (up to max_announced_body): a
// body shorter or longer than announced is still read whole, to its end.
inline constexpr std::size_t max_announced_body = std::size_t{64} << 20;
Result<std::string> read_body(GInputStream* body, std::size_t announced = 0);
void finish(WebKitURISchemeRequest* request, Response response);
// The stream WebKit reads a streamed response from: `fixed`, then the body as it comes.
GRef<GInputStream> streamed_input(std::string fixed, std::shared_ptr<StreamedBody> body);
Responder make_responder(WebKitURISchemeRequest* request);

}  // namespace platform::detail
