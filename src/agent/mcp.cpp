/*
 * Builds the JSON-RPC and MCP values that answer an agent client, and checks a tool call against
 * the tool list that client was given. A tool reported by the page is read by the decoder at the
 * end and turned into its MCP form by to_mcp_tool; what a call yields is wrapped by call_result or
 * error_result, and response puts a result into its envelope. binding_of notes the page and the
 * tool hashes at listing time, and check_binding later holds a call against that note and the page
 * as it is now. The functions share no changing state.
 */
#include "agent/mcp.h"

namespace agent::mcp {
namespace {

const char* const docs_overview = "https://tolvo.app/llms.txt";
const char* const docs_complete = "https://tolvo.app/llms-full.txt";

std::string instructions() {
    std::string text =
        "Tools of DremmoDB Tolvo on this computer. DremmoDB Tolvo is the end-to-end encrypted, offline-capable "
        "client for DremmoDB. Data lives in tenants: workspaces of a team or a person, each with its own members and "
        "keys. Apps (documents, spreadsheets, maps, CRM and more) run sandboxed inside Tolvo and work on the "
        "tenant's databases stored on this device. Changes sync between devices through a server only in encrypted "
        "form, so the server never sees the content. Only if the user asks how DremmoDB or Tolvo work in detail, or "
        "how to build apps for Tolvo, read ";
    text += docs_overview;
    text += " (overview) or ";
    text += docs_complete;
    text +=
        " (complete docs); using these tools does not need them. Call tolvo_get_context first: it says where the "
        "user is, which apps run and how current the local data is. To learn what an installed app is for and how "
        "to use it, call tolvo_apps_describe before opening it. The user approves this connection in Tolvo and "
        "confirms changing tools there. If tools are missing or refused, call tolvo_desktop_status.";
    return text;
}

Value text_content(const std::string& text) {
    Value item = Value::object();
    item["type"] = "text";
    item["text"] = text;
    return Value::array({item});
}

// Every item must be an object with a string "type"; an empty content array passes. A value such
// as {"content":"hi"} does not, so call_result wraps it like other data.
bool is_mcp_form(const Value& value) {
    if (!value.is_object()) return false;
    auto content = value.find("content");
    if (content == value.end() || !content->is_array()) return false;
    for (const auto& item : *content) {
        if (!item.is_object()) return false;
        auto type = item.find("type");
        if (type == item.end() || !type->is_string()) return false;
    }
    return true;
}

}  // namespace

Value response(const Value& id, Value result) {
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    // The id goes back exactly as given, since the client matches answers to its requests by it.
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

// For failures of the request itself. A tool that ran and failed is reported through error_result
// inside a normal response, where the model can read it.
Value error_response(const Value& id, int code, const std::string& message) {
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    Value error = Value::object();
    error["code"] = code;
    error["message"] = message;
    out["error"] = std::move(error);
    return out;
}

// There is no id, which in JSON-RPC means that no answer is expected.
Value notification(const std::string& method) {
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["method"] = method;
    return out;
}

Value error_result(const std::string& text) {
    Value out = Value::object();
    out["content"] = text_content(text);
    out["isError"] = true;
    // A text that is itself a JSON object is also sent in structured form. Plain words do not
    // parse and an array is not an object, so both go out as text only.
    if (auto parsed = common::json::parse(text); parsed && parsed->is_object()) {
        out["structuredContent"] = std::move(*parsed);
    }
    return out;
}

Value refusal(const std::string& error, const std::string& message, const std::optional<std::string>& action) {
    Value object = Value::object();
    object["error"] = error;
    object["message"] = message;
    if (action) object["requiredAction"] = *action;
    // The object is passed on as text because error_result parses it again, so the client gets it
    // both ways: as content and as structuredContent.
    return error_result(common::json::dump(object));
}

Value call_result(const Value& value) {
    // Passed through untouched, so a tool can set isError or return images itself.
    if (is_mcp_form(value)) return value;
    Value out = Value::object();
    if (value.is_string()) {
        // A string is sent as it is, without JSON quotes.
        out["content"] = text_content(value.get<std::string>());
        return out;
    }
    out["content"] = text_content(common::json::dump(value));
    // MCP wants an object here, so a result of 42 or a list is sent only as its JSON text.
    if (value.is_object()) out["structuredContent"] = value;
    return out;
}

Value empty_schema() {
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = Value::object();
    return schema;
}

Value status_tool() {
    Value tool = Value::object();
    tool["name"] = "tolvo_desktop_status";
    tool["description"] =
        "Shows whether Tolvo Desktop offers its tools to this client: whether the user approved the connection, "
        "whether Tolvo is unlocked and has \"Offer agent tools\" switched on, and how many tools it offers. Call it "
        "when a Tolvo tool is missing or refused.";
    tool["inputSchema"] = empty_schema();
    Value annotations = Value::object();
    // Lets a client that honours hints run this tool without asking the user first.
    annotations["readOnlyHint"] = true;
    tool["annotations"] = std::move(annotations);
    return tool;
}

Value to_mcp_tool(const PageTool& tool) {
    Value out = Value::object();
    out["name"] = tool.name;
    out["description"] = tool.description;
    Value schema = tool.input_schema.is_object() ? tool.input_schema : Value::object();
    // MCP requires an object schema at the top, so the type is overwritten whatever the page said;
    // the schema's other members stay.
    schema["type"] = "object";
    out["inputSchema"] = std::move(schema);

    Value mapped = Value::object();
    if (tool.annotations && tool.annotations->is_object()) {
        const Value& page = *tool.annotations;
        const std::pair<const char*, const char*> names[] = {
            {"readOnlyHint", "readOnlyHint"},
            {"consequentialHint", "destructiveHint"},
            {"untrustedContentHint", "openWorldHint"},
        };
        for (const auto& [from, to] : names) {
            auto found = page.find(from);
            // A hint that is missing or not a boolean is left out and not sent as false, so the
            // client applies MCP's default for it. A consequentialHint of true arrives as
            // destructiveHint true.
            if (found != page.end() && found->is_boolean()) mapped[to] = *found;
        }
    }
    if (!mapped.empty()) out["annotations"] = std::move(mapped);

    Value meta = Value::object();
    meta["webmcp/origin"] = "tolvo-desktop";
    // The page's own annotations go along unchanged, so hints without an MCP counterpart are not
    // lost.
    if (tool.annotations) meta["webmcp/annotations"] = *tool.annotations;
    out["_meta"] = std::move(meta);
    return out;
}

Value initialize_result(const std::optional<std::string>& requested, const std::string& version) {
    const char* known[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
    // A requested version is answered only if it matches a known one exactly; a missing or unknown
    // one gets this newest one, and the client decides whether it can go on.
    std::string answered = "2025-06-18";
    for (const char* k : known) {
        if (requested && *requested == k) answered = k;
    }
    Value out = Value::object();
    out["protocolVersion"] = answered;
    Value tools = Value::object();
    // Tells the client that it may be notified when the tool list changes.
    tools["listChanged"] = true;
    Value capabilities = Value::object();
    capabilities["tools"] = std::move(tools);
    out["capabilities"] = std::move(capabilities);
    Value info = Value::object();
    info["name"] = "tolvo-desktop";
    info["title"] = "Tolvo Desktop";
    info["version"] = version;
    out["serverInfo"] = std::move(info);
    out["instructions"] = instructions();
    return out;
}

Binding binding_of(const PageView& page) {
    Binding binding{page.page_id, {}};
    for (const auto& tool : page.tools) binding.hashes[tool.name] = tool.hash;
    return binding;
}

// Gives the tool as the page has it now, or the text of the refusal. The checks run from the
// client's list to the page to the single tool, so the text names the first thing that does not
// fit.
std::variant<PageTool, std::string> check_binding(const std::optional<PageView>& page, const Binding& binding,
                                                  const std::string& name) {
    auto listed = binding.hashes.find(name);
    if (listed == binding.hashes.end()) return "\"" + name + "\" was not in the tool list you received.";
    // Having no page and having another page id are both reported as a reload, even if the tools
    // are the same as before.
    if (!page || page->page_id != binding.page_id) return std::string("Tolvo was reloaded since you listed its tools.");
    for (const auto& tool : page->tools) {
        if (tool.name != name) continue;
        // If "open" was listed with hash "a1" and now has "b2", the search stops and the last
        // message is returned, so a client cannot call a tool whose definition it has not seen.
        if (tool.hash != listed->second) break;
        return tool;
    }
    return "\"" + name + "\" changed or was removed in Tolvo since you listed it.";
}

std::string tools_signature(const std::optional<PageView>& page, bool approved) {
    // Without a page or approval the tools are left out, so changes to them do not alter the
    // signature of a client that is not approved. With both, a new page id, hash, name or order of
    // tools does.
    if (!page || !approved) return common::json::dump(Value::array({approved}));
    Value pairs = Value::array();
    for (const auto& tool : page->tools) pairs.push_back(Value::array({tool.name, tool.hash}));
    return common::json::dump(Value::array({page->page_id, std::move(pairs)}));
}

}  // namespace agent::mcp

Result<agent::mcp::PageTool> common::json::detail::Decoder<agent::mcp::PageTool>::decode(const Value& value) {
    auto object =
        TRY(Object::of_record(value, "struct PageTool", {"name", "description", "inputSchema", "annotations", "hash"}));
    agent::mcp::PageTool tool;
    // TRY returns at the first failure, so of several bad members only the earliest one read here
    // is reported.
    tool.name = TRY(object.required<std::string>("name"));
    tool.description = TRY(object.optional<std::string>("description", ""));
    // Present counts, null included: a null schema is described as a bare object schema, not the empty one.
    auto schema = object.required<Value>("inputSchema");
    tool.input_schema = schema ? std::move(schema).value() : agent::mcp::empty_schema();
    tool.annotations = TRY(object.maybe<Value>("annotations"));
    // Required, because check_binding has nothing else by which to notice a changed tool.
    tool.hash = TRY(object.required<std::string>("hash"));
    return tool;
}
