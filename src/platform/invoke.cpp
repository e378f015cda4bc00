// invoke.cpp — answers of page commands. Success is 200 with the JSON text or the bytes; a failure is 400 with the
// failure's JSON, which the page-side invoke rejects with. Every answer names the request's Origin as allowed.
#include "platform/invoke.h"

#include <nlohmann/json.hpp>

namespace platform {

void InvokeResolver::send(int status, const char* content_type, std::string body, std::string rest,
                          std::shared_ptr<StreamedBody> streamed) const {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", content_type}, {"Access-Control-Allow-Origin", origin_}};
    std::optional<std::uint64_t> length = body.size() + rest.size();
    if (streamed) length = streamed->length() ? std::optional(*length + *streamed->length()) : std::nullopt;
    if (length) r.headers.emplace_back("Content-Length", std::to_string(*length));
    r.body = std::move(body);
    r.body_rest = std::move(rest);
    r.streamed = std::move(streamed);
    responder_(std::move(r));
}

void InvokeResolver::json(std::string json_text) const { send(200, "application/json", std::move(json_text)); }
void InvokeResolver::bytes(std::string data, std::string rest, std::shared_ptr<StreamedBody> streamed) const {
    send(200, "application/octet-stream", std::move(data), std::move(rest), std::move(streamed));
}
void InvokeResolver::fail(std::string json_text) const { send(400, "application/json", std::move(json_text)); }
void InvokeResolver::fail_text(std::string_view text) const {
    fail(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace platform
