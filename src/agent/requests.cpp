// requests.cpp — the gateway's MCP server: one JSON value in, the JSON-RPC response (or nothing) out.
//
// Only objects with a string "method" and an "id" are requests; batches, notifications and a client's own
// responses are dropped without an answer, so a cancellation notice never stops a running call. Malformed
// parameters fall back (no client name, no version, empty tool name, empty arguments) instead of failing; the one
// JSON-RPC error made here is -32601. Every tools/call failure is a tool result with "isError" true.
// Runs as a request task of its connection (on the main loop); keeps no state of its own.
#include "agent/server.h"

#include "common/build_settings.h"

namespace agent::server {
namespace {

using common::json::Value;

Value empty_list(const char* key) {
    Value out = Value::object();
    out[key] = Value::array();
    return out;
}

}  // namespace

asio::awaitable<std::optional<Value>> handle(std::shared_ptr<bridge::Bridge> bridge, std::uint64_t session,
                                             Value message) {
    if (!message.is_object()) co_return std::nullopt;
    auto method_member = message.find("method");
    if (method_member == message.end() || !method_member->is_string()) co_return std::nullopt;
    const std::string method = method_member->get<std::string>();
    auto id_member = message.find("id");
    if (id_member == message.end()) co_return std::nullopt;
    const Value id = *id_member;
    auto params_member = message.find("params");
    const Value params = params_member == message.end() ? Value(nullptr) : *params_member;

    if (method == "initialize") {
        std::optional<std::string> client_name, version;
        if (params.is_object()) {
            auto info = params.find("clientInfo");
            if (info != params.end() && info->is_object()) {
                auto name = info->find("name");
                if (name != info->end() && name->is_string()) client_name = name->get<std::string>();
            }
            auto requested = params.find("protocolVersion");
            if (requested != params.end() && requested->is_string()) version = requested->get<std::string>();
        }
        bridge->set_client_info(session, client_name);
        co_return mcp::response(id, mcp::initialize_result(version, build_settings::version));
    }
    if (method == "ping") co_return mcp::response(id, Value::object());
    if (method == "tools/list") {
        bridge::Gate gate = co_await bridge->ensure_approved(session);
        auto* approval = std::get_if<bridge::Approval>(&gate);
        bool approved = approval && bridge::approved(*approval);
        co_return mcp::response(id, bridge->tools_list(session, approved));
    }
    if (method == "tools/call") {
        std::string name;
        Value args = Value::object();
        if (params.is_object()) {
            auto n = params.find("name");
            if (n != params.end() && n->is_string()) name = n->get<std::string>();
            auto a = params.find("arguments");
            if (a != params.end() && a->is_object()) args = *a;
        }
        if (name == "tolvo_desktop_status") co_return mcp::response(id, bridge->status(session));
        auto result = co_await bridge->call(session, std::move(name), std::move(args));
        if (!result) co_return std::nullopt;
        co_return mcp::response(id, std::move(*result));
    }
    if (method == "prompts/list") co_return mcp::response(id, empty_list("prompts"));
    if (method == "resources/list") co_return mcp::response(id, empty_list("resources"));
    if (method == "resources/templates/list") co_return mcp::response(id, empty_list("resourceTemplates"));
    co_return mcp::error_response(id, -32601, "Method not found: " + method);
}

}  // namespace agent::server
