/*
 * Pins the JSON the gateway sends and the verdicts of the binding check, mostly by comparing whole
 * dumped texts. Because objects keep insertion order, such a comparison fails when members are
 * reordered as well as when a value changes. The cases follow the path of a page tool: it is
 * decoded from the page's list, described to the client, remembered in a `Binding` by its hash,
 * and checked again when called. Expected texts are literals, so a change in wording or member
 * order must be made here too.
 */
#include "agent/mcp.h"

#include <gtest/gtest.h>

namespace agent::mcp {
namespace {

// Only for literals that must parse. The reader test below calls `common::json::parse` itself,
// because one of its cases expects the parser to refuse.
Value parse(const char* text) { return common::json::parse(text).value(); }
std::string dump(const Value& v) { return common::json::dump(v); }

// The description is fixed to "d", so tests vary only what they look at: name, hash, schema or
// annotations. Without `notes` the tool has no annotations at all, which differs from having an
// empty object.
PageTool tool(const char* name, const char* hash, Value schema = empty_schema(), std::optional<Value> notes = {}) {
    return PageTool{name, "d", std::move(schema), std::move(notes), hash};
}

// The refusal object travels as text and as structured content, and both must be the same JSON.
// Without an action the "requiredAction" member is missing rather than null.
TEST(Results, RefusalCarriesItsObjectTwice) {
    auto r = refusal("NOT_ALLOWED", "The user declined this connection in Tolvo.");
    const char* object = R"({"error":"NOT_ALLOWED","message":"The user declined this connection in Tolvo."})";
    EXPECT_EQ(r["content"][0]["text"], object);
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(dump(r["structuredContent"]), object);
    auto with_action = refusal("X", "m", "do it");
    EXPECT_EQ(dump(with_action["structuredContent"]), R"({"error":"X","message":"m","requiredAction":"do it"})");
}

TEST(Results, ErrorResultKeepsOnlyObjectsAsStructuredContent) {
    // A null second member means "structuredContent" must be absent. "[1]" and "\"s\"" are valid
    // JSON but not objects, so they stay plain text just like "disconnected", which is not JSON at
    // all.
    const std::pair<const char*, const char*> cases[] = {
        {"disconnected", nullptr}, {R"({"a":1})", R"({"a":1})"}, {"[1]", nullptr}, {"\"s\"", nullptr}};
    for (const auto& [text, structured] : cases) {
        auto r = error_result(text);
        EXPECT_EQ(r["content"][0]["text"], text);
        if (structured) {
            EXPECT_EQ(dump(r["structuredContent"]), structured) << text;
        } else {
            EXPECT_FALSE(r.contains("structuredContent")) << text;
        }
    }
}

TEST(Results, CallResultWrapsAllButTheMcpForm) {
    // An answer passes unchanged when "content" is an array whose entries carry a "type"; the
    // empty array qualifies too. An entry with only "text", or "isError" without "content", is
    // wrapped as an ordinary object: dumped into the text and repeated as structured content.
    // Scalars get text only, and a string goes in without its JSON quotes.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"content":[{"type":"text","text":"x"}],"isError":true})",
         R"({"content":[{"type":"text","text":"x"}],"isError":true})"},
        {R"({"content":[]})", R"({"content":[]})"},
        {R"({"content":[{"text":"x"}]})",
         R"({"content":[{"type":"text","text":"{\"content\":[{\"text\":\"x\"}]}"}],"structuredContent":{"content":[{"text":"x"}]}})"},
        {R"({"isError":true})",
         R"({"content":[{"type":"text","text":"{\"isError\":true}"}],"structuredContent":{"isError":true}})"},
        {"42", R"({"content":[{"type":"text","text":"42"}]})"},
        {"\"plain\"", R"({"content":[{"type":"text","text":"plain"}]})"},
        {"null", R"({"content":[{"type":"text","text":"null"}]})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dump(call_result(parse(in))), out) << in;
}

TEST(Tools, SchemaTypeIsObjectInPlace) {
    // "type" comes second in the input and must stay second in the output, with "array"
    // overwritten by "object". A null schema yields only the type, while the default schema keeps
    // its empty "properties".
    auto described = to_mcp_tool(tool("t", "h", parse(R"({"properties":{"q":{"type":"string"}},"type":"array"})")));
    EXPECT_EQ(dump(described["inputSchema"]), R"({"properties":{"q":{"type":"string"}},"type":"object"})");
    EXPECT_EQ(dump(to_mcp_tool(tool("t", "h", nullptr))["inputSchema"]), R"({"type":"object"})");
    EXPECT_EQ(dump(to_mcp_tool(tool("t", "h"))["inputSchema"]), R"({"type":"object","properties":{}})");
}

TEST(Tools, AnnotationsMappedOnlyFromBooleans) {
    // "yes" is not a boolean, so `readOnlyHint` is left out of the mapped annotations, yet the
    // page's original object still appears whole under "_meta".
    auto notes = parse(R"({"consequentialHint":true,"readOnlyHint":"yes"})");
    auto described = to_mcp_tool(tool("t", "h", empty_schema(), notes));
    EXPECT_EQ(dump(described["annotations"]), R"({"destructiveHint":true})");
    EXPECT_EQ(
        dump(described["_meta"]),
        R"({"webmcp/origin":"tolvo-desktop","webmcp/annotations":{"consequentialHint":true,"readOnlyHint":"yes"}})");
    // The input lists the hints in the reverse of the expected order, which shows that the output
    // order is fixed and not taken from the page. A false hint is mapped too, not dropped.
    auto all =
        to_mcp_tool(tool("t", "h", empty_schema(),
                         parse(R"({"untrustedContentHint":false,"consequentialHint":false,"readOnlyHint":true})")));
    EXPECT_EQ(dump(all["annotations"]), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
    auto bare = to_mcp_tool(tool("t", "h"));
    EXPECT_FALSE(bare.contains("annotations"));
    EXPECT_EQ(dump(bare["_meta"]), R"({"webmcp/origin":"tolvo-desktop"})");
    EXPECT_EQ(status_tool()["name"], "tolvo_desktop_status");
    EXPECT_FALSE(status_tool().contains("_meta"));
}

TEST(Initialize, EchoesOnlyKnownVersions) {
    // "2025-11-25" is later than the newest version spoken here and is answered with "2025-06-18",
    // the same as a version too old or none.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-06-18"}, {"1999-01-01", "2025-06-18"}, {std::nullopt, "2025-06-18"}};
    for (const auto& [asked, answered] : cases) {
        auto r = initialize_result(asked, "0.1.29");
        EXPECT_EQ(r["protocolVersion"], answered);
    }
    auto r = initialize_result(std::nullopt, "0.1.29");
    EXPECT_EQ(dump(r["capabilities"]), R"({"tools":{"listChanged":true}})");
    EXPECT_EQ(dump(r["serverInfo"]), R"({"name":"tolvo-desktop","title":"Tolvo Desktop","version":"0.1.29"})");
    EXPECT_NE(r["instructions"].get<std::string>().find("/llms-full.txt (complete docs)"), std::string::npos);
}

TEST(Binding, CheckNamesEachReason) {
    // `PageView` holds references, so the ids and tool lists are locals that outlive the views.
    std::string p1 = "p1", p2 = "p2";
    std::vector<PageTool> tools{tool("a", "h1"), tool("b", "h2")};
    // Only the hash of "b" differs from `tools`, so "a" would still match while "b" must be
    // refused.
    std::vector<PageTool> changed{tool("a", "h1"), tool("b", "h3")};
    auto binding = binding_of(PageView{p1, tools});
    auto reason = [](const std::variant<PageTool, std::string>& r) {
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "tool " + std::get<PageTool>(r).name;
    };
    EXPECT_EQ(reason(check_binding(PageView{p1, tools}, binding, "a")), "tool a");
    EXPECT_EQ(reason(check_binding(PageView{p1, tools}, binding, "zz")),
              "\"zz\" was not in the tool list you received.");
    // The tool and its hash are the same on both pages, so the page id alone causes this refusal.
    // Having no page gives the same reason.
    EXPECT_EQ(reason(check_binding(PageView{p2, tools}, binding, "a")),
              "Tolvo was reloaded since you listed its tools.");
    EXPECT_EQ(reason(check_binding(std::nullopt, binding, "a")), "Tolvo was reloaded since you listed its tools.");
    EXPECT_EQ(reason(check_binding(PageView{p1, changed}, binding, "b")),
              "\"b\" changed or was removed in Tolvo since you listed it.");
}

TEST(Binding, SignatureCoversPageAndApproval) {
    std::string p1 = "p1", p2 = "p2";
    std::vector<PageTool> tools{tool("a", "h1"), tool("b", "h2")};
    // Page id and hashes enter the signature only when there is a page and approval is given.
    // Otherwise it shrinks to the approval flag, so tool changes before approval do not alter it.
    EXPECT_EQ(tools_signature(PageView{p1, tools}, true), R"(["p1",[["a","h1"],["b","h2"]]])");
    EXPECT_EQ(tools_signature(PageView{p1, tools}, false), "[false]");
    EXPECT_EQ(tools_signature(std::nullopt, true), "[true]");
    EXPECT_NE(tools_signature(PageView{p1, tools}, true), tools_signature(PageView{p2, tools}, true));
}

TEST(PageToolReader, StrictOnBothForms) {
    // Flattens each outcome into one string: tools as fields joined by "|", with "-" for absent
    // annotations, or the error text. The "parse: " prefix tells a parser error from a decoder
    // error.
    auto read = [](const char* text) -> std::string {
        auto value = common::json::parse(text);
        if (!value) return "parse: " + value.error();
        auto tools = common::json::decode<std::vector<PageTool>>(*value);
        if (!tools) return tools.error();
        std::string out;
        for (const auto& t : *tools) {
            out += t.name + "|" + t.description + "|" + dump(t.input_schema) + "|" +
                   (t.annotations ? dump(*t.annotations) : "-") + "|" + t.hash + ";";
        }
        return out;
    };
    // A missing inputSchema becomes the empty schema, but an explicit null stays null. The object
    // form ignores an unknown member, while the array form demands exactly five elements. The
    // duplicate name fails in the parser, at column 19, where the second "name" key ends.
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"name":"a","hash":"h","extra":1}])", R"(a||{"type":"object","properties":{}}|-|h;)"},
        {R"([{"name":"a","hash":"h","inputSchema":null,"annotations":null}])", "a||null|-|h;"},
        {R"([["a","d",{"x":1},{"readOnlyHint":true},"h"]])", R"(a|d|{"x":1}|{"readOnlyHint":true}|h;)"},
        {R"([["a","d"]])", "invalid length 2, expected struct PageTool with 5 elements"},
        {R"([["a","d",{},null,"h",6]])", "invalid length 6, expected fewer elements in array"},
        {R"([{"hash":"h"}])", "missing field `name`"},
        {R"([{"name":"a"}])", "missing field `hash`"},
        {R"([{"name":1,"hash":"h"}])", "invalid type: integer `1`, expected a string"},
        {R"(["a"])", "invalid type: string \"a\", expected struct PageTool"},
        {R"({"name":"a"})", "invalid type: map, expected a sequence"},
        {R"([{"name":"a","name":"b","hash":"h"}])", "parse: duplicate field `name` at line 1 column 19"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

}  // namespace
}  // namespace agent::mcp
