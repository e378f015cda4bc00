// The page's agent commands against a Bridge without a window: outside input that is refused leaves the Bridge as
// it was, and the allow list file as it was. The approval window's commands are sent from windows of chosen labels.
#include "agent/commands.h"
#include "agent/bridge.h"
#include "command_test.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// Runs the commands against a real Bridge whose data folder lies under the test's home_. Tests act
// through the commands and then look at the Bridge or at the saved file. GoogleTest makes a new
// fixture for each test, so session ids and log ids start over, and tests can write them as plain
// numbers.
class AgentCommands : public testing_support::CommandTest {
protected:
    AgentCommands() : CommandTest(commands()) {}
    // The Bridge has to be registered before a command is sent: the handlers look it up in the
    // app's state and otherwise answer "the agent gateway is not running".
    void SetUp() override {
        CommandTest::SetUp();
        app_.manage(bridge_);
    }
    // Asks the Bridge directly instead of sending a command, so a check does not depend on the
    // command under test.
    common::json::Value status() { return bridge_->status(0)["structuredContent"]; }

    // The command as a page in the window `label` sends it.
    std::string from(const std::string& label, const char* command, const std::string& args) {
        // Shared between this function and the recorder that is handed to the dispatcher.
        auto answer = std::make_shared<testing_support::Answer>();
        auto invoke = testing_support::json_invoke(command, args);
        // own_request compares window_label with the session id, so this label decides whether an
        // approval command is accepted.
        invoke.window_label = invoke.webview_label = label;
        invoke.origin = "tolvoagent://localhost";
        EXPECT_TRUE(ipc::dispatch(commands(), app_, std::move(invoke), testing_support::recorder(answer)));
        // The body may be read only after the answer has come.
        EXPECT_TRUE(answer->wait());
        return answer->body;
    }
    // Opens a session and returns its id; the first in a test is 1, the next 2. The two flags set
    // what matters for listing: whether the program has a signer and whether it is an interpreter.
    // Pid and signer are the same for all, so sessions differ by path and flags.
    std::uint64_t connect(const std::string& path, bool signer, bool interpreter = false) {
        peer::ClientIdentity client;
        client.pid = 42;
        client.path = path;
        client.name = peer::display_name(path);
        if (signer) client.signer = peer::Signer{"Maker", "maker"};
        client.interpreter = interpreter;
        return bridge_->open_session(std::move(client), outbox_->sender()).id;
    }
    // The session's approval as sessions_json words it, or "gone" when no open session has the id.
    std::string approval(std::uint64_t id) {
        for (const auto& session : bridge_->sessions_json()) {
            if (session["id"] == id) return session["approval"];
        }
        return "gone";
    }
    // Sends the decision from the window label that own_request expects: id 7 goes out from
    // "agent-pairing-7" as {"id":7,"decision":"deny"}. The word is pasted in without escaping, so
    // it must not contain quotes or backslashes.
    std::string decide(std::uint64_t id, const char* decision) {
        return from("agent-pairing-" + std::to_string(id), "agent_ui_pairing_decide",
                    R"({"id":)" + std::to_string(id) + R"(,"decision":")" + decision + R"("})");
    }
    // Loads the settings from disk on every call, so it shows what was saved, in saved order, not
    // what the Bridge holds in memory.
    std::vector<std::string> allowed() {
        std::vector<std::string> paths;
        for (const auto& p : settings::AgentSettings::load(home_ / "data").allowed) paths.push_back(p.path);
        return paths;
    }

    std::shared_ptr<wait::Outbox> outbox_ = wait::Outbox::make();

    // Built with the fixture, before SetUp runs, so home_ must already have its value by then. The
    // default Shell stands for having no window.
    std::shared_ptr<bridge::Bridge> bridge_ = std::make_shared<bridge::Bridge>(bridge::Shell{}, home_ / "data");
};

TEST_F(AgentCommands, ABadToolListFailsWholeAndTheOldListStays) {
    EXPECT_EQ(call("agent_page_state", R"({"pageId":"p","tolvoReady":true,"switchedOn":true,"locked":false})"), "null");
    // The extra "native" member is accepted because the handler never asks for it.
    EXPECT_EQ(call("agent_tools_changed", R"({"pageId":"p","native":false,"tools":[{"name":"a","hash":"h"}]})"),
              "null");
    EXPECT_EQ(status()["toolCount"], 1);
    // The handler reads tools before pageId, so a body without tools is reported for tools, and
    // pageId is named only once the list has been read. Column 41 in the duplicate case is the
    // closing quote of the second "name", counted from the start of the whole body.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"pageId":"p","tools":[{"name":"a","hash":"h"},{"name":"b"}]})",
         R"("invalid args `tools` for command `agent_tools_changed`: missing field `hash`")"},
        {R"({"pageId":"p","tools":[{"name":"a","name":"b","hash":"h"}]})",
         R"("invalid args `tools` for command `agent_tools_changed`: duplicate field `name` at line 1 column 41")"},
        {R"({"pageId":"p","tools":[["a","",{},null,"h",1]]})",
         R"("invalid args `tools` for command `agent_tools_changed`: invalid length 6, expected fewer elements in array")"},
        {R"({"pageId":"p","tools":[7]})",
         R"("invalid args `tools` for command `agent_tools_changed`: invalid type: integer `7`, expected struct PageTool")"},
        {R"({"pageId":"q"})",
         R"("invalid args `tools` for command `agent_tools_changed`: command agent_tools_changed missing required key tools")"},
        {R"({"tools":[]})",
         R"("invalid args `pageId` for command `agent_tools_changed`: command agent_tools_changed missing required key pageId")"},
    };
    for (const auto& [args, text] : bad) EXPECT_EQ(call("agent_tools_changed", args), text) << args;
    // Each refusal returns before page_tools is called, so the count from the first list still
    // holds.
    EXPECT_EQ(status()["toolCount"], 1);
    // A tool may also be an array of its fields by position, five at most, with the hash last. The
    // new list replaces the old one, so the count is 2, not 3.
    EXPECT_EQ(call("agent_tools_changed", R"({"pageId":"p","tools":[["a","",{},null,"h"],["b","",{},null,"h"]]})"),
              "null");
    EXPECT_EQ(status()["toolCount"], 2);
}

// Two kinds of input are told apart: a well-formed id that matches nothing is answered with null,
// while a missing or wrongly typed argument is an error.
TEST_F(AgentCommands, StrayAnswersAndUnknownIdsChangeNothing) {
    EXPECT_EQ(call("agent_tool_result", R"({"callId":"nobody","pageId":"p","ok":false})"), "null");
    EXPECT_EQ(call("agent_tool_result", R"({"callId":"nobody","pageId":"p","ok":true,"result":[1]})"), "null");
    EXPECT_EQ(
        call("agent_tool_result", R"({"callId":"x","pageId":"p"})"),
        R"("invalid args `ok` for command `agent_tool_result`: command agent_tool_result missing required key ok")");
    // The id is optional, but when present it must be a number; a string is not taken as absent,
    // which would mean disconnecting every session.
    EXPECT_EQ(call("agent_ui_disconnect", R"({"id":"7"})"),
              R"("invalid args `id` for command `agent_ui_disconnect`: invalid type: string \"7\", expected u64")");
    EXPECT_EQ(call("agent_ui_disconnect", R"({"id":99})"), "null");
    EXPECT_EQ(call("agent_ui_disconnect", "{}"), "null");
    EXPECT_EQ(call("agent_disconnect_all", "{}"), "null");
    EXPECT_EQ(call("agent_banner_ready", "{}"), "null");
    EXPECT_EQ(call("agent_ui_log_entry", R"({"id":12345})"), "null");
    EXPECT_EQ(
        call("agent_page_state", R"({"pageId":"p","tolvoReady":true,"switchedOn":true})"),
        R"("invalid args `locked` for command `agent_page_state`: command agent_page_state missing required key locked")");
    // The page state above lacked "locked", so its "tolvoReady":true never reached the Bridge.
    EXPECT_EQ(status()["tolvoLoaded"], false);
}

TEST_F(AgentCommands, RecordingIsSavedAndNoted) {
    EXPECT_EQ(call("agent_ui_set_recording", R"({"recording":true})"), "null");
    // Setting the same value again adds no log entry: the note has id 2, and the entry made by
    // clearing gets id 3.
    EXPECT_EQ(call("agent_ui_set_recording", R"({"recording":true})"), "null");
    EXPECT_TRUE(settings::AgentSettings::load(home_ / "data").record_payloads);
    EXPECT_EQ(call("agent_ui_log_entry", R"({"id":2})"),
              R"({"id":2,"at":)" + std::to_string(bridge_->log_entries()[1].at) +
                  R"(,"kind":"note","status":"info","title":"recording payloads on"})");
    EXPECT_EQ(call("agent_ui_clear_log", "{}"), "null");
    ASSERT_EQ(bridge_->log_entries().size(), 1u);
    EXPECT_EQ(bridge_->log_entries()[0].title, "log cleared");
    // Clearing empties the list but does not restart the ids, so an old id can't come to mean a
    // new entry.
    EXPECT_EQ(bridge_->log_entries()[0].id, 3u);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST_F(AgentCommands, DecisionsByKindOfProgram) {
    struct Case {
        const char* path;
        bool signer, interpreter;
        const char* decision;
        const char* approval;
    };
    // "always" puts a program on the list only if it has a signer and is not an interpreter. For
    // the unsigned program and for python3 it falls back to approval for this connection.
    const Case cases[] = {
        {"/opt/signed", true, false, "always", "listed"},
        {"/opt/unsigned", false, false, "always", "connection"},
        {"/usr/bin/python3", true, true, "always", "connection"},
        {"/opt/once", true, false, "connection", "connection"},
        {"/opt/declined", true, false, "deny", "denied"},
        // The same program again, its path spelled otherwise: already listed, and its entry is replaced, not doubled.
        {"/opt//signed", true, false, "always", "listed"},
    };
    for (const auto& c : cases) {
        auto id = connect(c.path, c.signer, c.interpreter);
        EXPECT_EQ(decide(id, c.decision), "null") << c.path;
        EXPECT_EQ(approval(id), c.approval) << c.path;
    }
    // A second answer (the page allows only one) leaves the approval as it is.
    EXPECT_EQ(decide(1, "deny"), "null");
    // Session 1 stays listed although the saved entry now has the other spelling of its path,
    // which came from session 6.
    EXPECT_EQ(approval(1), "listed");
    EXPECT_EQ(allowed(), std::vector<std::string>{"/opt//signed"});
    auto text = testing_support::contents(home_ / "data" / "agent-access.json");
    // Compared up to "addedAt", since the time after it differs from run to run.
    EXPECT_EQ(text.substr(0, text.find("\"addedAt\"")),
              "{\n  \"allowed\": [\n    {\n      \"name\": \"signed\",\n      \"path\": \"/opt//signed\",\n"
              "      \"signerName\": \"Maker\",\n      \"signerId\": \"maker\",\n      ");
    // Collects the titles of the decisions by leaving out the entries that record a connection.
    std::vector<std::string> answered;
    for (const auto& e : bridge_->log_entries()) {
        if (e.kind == traffic::Kind::session && !e.title.starts_with("connected")) answered.push_back(e.title);
    }
    // Seven titles for seven decisions: the six cases and the late "deny", which is logged
    // although the approval did not change. An "always" that fell back is logged as what was
    // granted, not as what was asked.
    EXPECT_EQ(answered,
              (std::vector<std::string>{"always allowed by the user", "allowed for this connection",
                                        "allowed for this connection", "allowed for this connection",
                                        "denied by the user", "always allowed by the user", "denied by the user"}));
}

TEST_F(AgentCommands, AnApprovalWindowSpeaksOnlyForItsOwnSession) {
    // Opened in this order so that the ids are 1 and 2, which the labels and bodies below spell
    // out.
    auto node = connect("/usr/bin/node", false, true);
    auto other = connect("/opt/other", true);
    bridge_->set_client_info(node, "tolvo-e2e");
    // Taken before any command is sent, to show at the end that none of them changed a file under
    // home_.
    auto before = testing_support::snapshot(home_);
    EXPECT_EQ(from("agent-pairing-1", "agent_ui_pairing_info", R"({"id":1})"),
              R"({"id":1,"client":{"pid":42,"path":"/usr/bin/node","name":"node","signer":null,"interpreter":true,)"
              R"("launchedBy":null},"clientInfo":"tolvo-e2e","listable":false,"pending":true})");
    EXPECT_EQ(common::json::parse(from("agent-pairing-2", "agent_ui_pairing_info", R"({"id":2})")).value()["listable"],
              true);

    // The label must equal "agent-pairing-" plus the decimal id, compared as text. So
    // "agent-pairing-01" is refused for session 1, as no number is read from the label.
    const std::pair<std::string, std::string> refused[] = {
        {"agent-pairing-2", R"({"id":1,"decision":"deny"})"},
        {"agent-pairing-01", R"({"id":1,"decision":"deny"})"},
        {"agent-pairing-", R"({"id":1,"decision":"deny"})"},
        {"agent-settings", R"({"id":1,"decision":"deny"})"},
        {"main", R"({"id":1,"decision":"deny"})"},
    };
    for (const auto& [label, args] : refused) {
        EXPECT_EQ(from(label, "agent_ui_pairing_decide", args), R"("not this window's request")") << label;
        EXPECT_EQ(from(label, "agent_ui_pairing_info", R"({"id":1})"), R"("not this window's request")") << label;
    }
    // These come from the right window, so they pass own_request and fail on the word itself,
    // which is matched with case.
    EXPECT_EQ(decide(node, "Deny"), R"("unknown decision")");
    EXPECT_EQ(decide(node, "none"), R"("unknown decision")");
    EXPECT_EQ(from("agent-pairing-1", "agent_ui_pairing_decide", R"({"id":"1","decision":"deny"})"),
              R"("invalid args `id` for command `agent_ui_pairing_decide`: invalid type: string \"1\", expected u64")");
    EXPECT_EQ(approval(node), "pending");
    EXPECT_EQ(approval(other), "pending");

    // The label check does not look at the sessions, so the window of a closed session still gets
    // past it. Asking for its info then fails, while a decision is accepted without effect.
    bridge_->close_session(node);
    EXPECT_EQ(from("agent-pairing-1", "agent_ui_pairing_info", R"({"id":1})"), R"("the client is gone")");
    EXPECT_EQ(decide(node, "always"), "null");
    // The "always" for the closed session must not have added its program to the allow list file.
    EXPECT_EQ(testing_support::snapshot(home_), before);
}

// Removal takes back approvals that rest on the list. The second session runs the same program but
// was allowed for its connection, so it keeps that approval, and a different listed program is
// untouched.
TEST_F(AgentCommands, RemovingAProgramSetsItsListedSessionsPendingAgain) {
    auto first = connect("/opt/signed", true);
    auto second = connect("/opt/signed", true);
    auto kept = connect("/opt/kept", true);
    // Both are listed before the second session's decision, so that one is made while its program
    // is already on the list.
    for (auto id : {first, kept}) decide(id, "always");
    decide(second, "connection");
    EXPECT_EQ(allowed(), (std::vector<std::string>{"/opt/signed", "/opt/kept"}));

    // Paths are compared as text here: another spelling removes nothing.
    EXPECT_EQ(from("agent-settings", "agent_ui_remove_allowed", R"({"path":"/opt//signed"})"), "null");
    EXPECT_EQ(allowed(), (std::vector<std::string>{"/opt/signed", "/opt/kept"}));
    EXPECT_EQ(from("agent-settings", "agent_ui_remove_allowed", R"({"path":"/opt/signed"})"), "null");
    EXPECT_EQ(allowed(), std::vector<std::string>{"/opt/kept"});
    EXPECT_EQ(approval(first), "pending");
    EXPECT_EQ(approval(second), "connection");
    EXPECT_EQ(approval(kept), "listed");
}

}  // namespace
}  // namespace agent
