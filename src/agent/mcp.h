// mcp.h — every JSON shape the agent gateway sends to an MCP client, and the page's tools as the page reports them.
//
// The JSON-RPC envelopes, the `initialize` result, the gateway's own status tool, tool results and refusals, the
// conversion of a page tool into an MCP tool description, the `Binding` that remembers which tools a client was
// shown, the check of a call against it, and the signature that tells whether a client's list would change.
// Objects keep their members in insertion order, which is the order on the wire. Pure functions; any thread.
//
// A refusal is recognisable three ways: "isError" true, a content text that is itself JSON, and
// "structuredContent" with "error" (a code in capitals), "message" and, where the agent can act, "requiredAction".
#pragma once

#include "common/json.h"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent::mcp {

using Value = common::json::Value;

// One WebMCP tool of the page. The page computes the hash; the gateway only compares it.
struct PageTool {
    std::string name;
    std::string description;
    Value input_schema;                // the empty schema when the page gave none
    std::optional<Value> annotations;  // null counts as absent
    std::string hash;
};

// What a session was shown by its last tools/list: the page and, per listed page tool, its hash.
struct Binding {
    std::string page_id;
    std::map<std::string, std::string> hashes;
};

// The current page as far as this module reads it.
struct PageView {
    const std::string& page_id;
    const std::vector<PageTool>& tools;
};

Value response(const Value& id, Value result);
Value error_response(const Value& id, int code, const std::string& message);
Value notification(const std::string& method);

// {"content":[{"type":"text","text":text}],"isError":true}, plus "structuredContent" when the text is a JSON object.
Value error_result(const std::string& text);
Value refusal(const std::string& error, const std::string& message, const std::optional<std::string>& action = {});
// The page's answer as an MCP tool result; an answer already in MCP form passes unchanged.
Value call_result(const Value& value);

Value empty_schema();
Value status_tool();
Value to_mcp_tool(const PageTool& tool);

// The protocol versions the gateway speaks; an unknown or absent request gets the newest.
Value initialize_result(const std::optional<std::string>& requested, const std::string& version);

Binding binding_of(const PageView& page);
// The tool the call may use, or the reason it may not.
std::variant<PageTool, std::string> check_binding(const std::optional<PageView>& page, const Binding& binding,
                                                  const std::string& name);
std::string tools_signature(const std::optional<PageView>& page, bool approved);

}  // namespace agent::mcp

// A page tool decoded like any typed value, so a bad list fails with the command's invalid-args text around the
// reader's message. Accepts the object form and the array of field values in the order name, description,
// inputSchema, annotations, hash.
template <>
struct common::json::detail::Decoder<agent::mcp::PageTool> {
    static Result<agent::mcp::PageTool> decode(const Value& value);
};
