// The gateway's MCP server over a Bridge whose page is a small fake: it answers relayed calls later, on the run
// time, the way the real page answers through agent_tool_result. Its window shell records what the gateway asks of
// the agent windows: approval windows opened and closed, notifications.
#include "agent/bridge.h"
#include "agent/server.h"
#include "common/build_settings.h"
#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace agent::bridge {
namespace {

namespace fs = std::filesystem;
using common::json::parse;

// Answers are compared as text, so the order of an object's members is checked along with their
// values.
std::string dump(const Value& v) { return common::json::dump(v); }

// What the fake page does with a delivered call: answer it (after the call returns) or not at all.
using PageAnswer = std::function<std::optional<CallOutcome>(const Value& request)>;

// Each test drives the real Bridge through server::handle and plays the page itself. The Shell
// callbacks record under lock_ because they can run on the run time's threads while the test's
// thread reads. A test changes answer_ and window_ between calls, not while one is under way.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolvo-bridge-XXXXXX").string();
        // mkdtemp overwrites the six X in place, so it needs the writable buffer of pattern, and
        // dir_ takes the name only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A second make in the same test replaces the Bridge with a fresh one on the same folder:
    // settings saved to dir_ in between take effect, and session ids start at 1 again.
    void make(Approver approver = {}, Timing timing = {}) {
        Shell shell;
        shell.eval_main = [this](std::string script, std::function<void(bool)>) {
            std::lock_guard guard(lock_);
            scripts_.push_back(script);
        };
        // Keeps the Shell's contract of returning before the page answers: both the answer and the
        // report of a missing window are posted, so the Bridge is not re-entered from inside its
        // own call.
        shell.call_main = [this](std::string body, std::string text, std::function<void(bool)> delivered) {
            std::lock_guard guard(lock_);
            scripts_.push_back(body);
            if (!window_) {
                if (delivered) asio::post(platform::runtime::io(), [delivered] { delivered(false); });
                return;
            }
            auto request = parse(text).value();
            requests_.push_back(request);
            // Runs without lock_, because answer_ and tool_result may lead back into the Shell
            // callbacks, which take that non-recursive mutex. An empty outcome reports nothing and
            // leaves the call waiting for its time-out or a reload.
            asio::post(platform::runtime::io(), [this, request] {
                if (auto outcome = answer_(request)) {
                    // The call id and page id are echoed from the request, as the Bridge needs
                    // both to match the answer to its pending call.
                    bridge_->tool_result(request["callId"], request["pageId"], std::move(*outcome));
                }
            });
        };
        // Windows are recorded as plain lines such as "open 2 claude" and "close 2", so one
        // comparison checks the number, the order and the session of every window.
        shell.open_pairing = [this](std::uint64_t id, const peer::ClientIdentity& client) {
            std::lock_guard guard(lock_);
            windows_.push_back("open " + std::to_string(id) + " " + client.name);
        };
        shell.close_pairing = [this](std::uint64_t id) {
            std::lock_guard guard(lock_);
            windows_.push_back("close " + std::to_string(id));
        };
        shell.notify = [this](std::string body) {
            std::lock_guard guard(lock_);
            notices_.push_back(std::move(body));
        };
        bridge_ = std::make_shared<Bridge>(shell, dir_, timing, std::move(approver));
    }
    std::vector<std::string> windows() {
        std::lock_guard guard(lock_);
        return windows_;
    }
    std::vector<std::string> notices() {
        std::lock_guard guard(lock_);
        return notices_;
    }
    // Waits until `ready` holds (it is asked under no lock), at most two seconds.
    bool eventually(const std::function<bool()>& ready) {
        // 200 rounds of 10 ms make the two seconds. The condition is asked once more after the
        // loop, so a change during the last sleep still counts; `ready` therefore runs again after
        // it has succeeded and must have no side effects.
        for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ready();
    }

    // The path is derived from the name, "/opt/claude" for "claude", which is what an allow-list
    // entry has to match. All sessions share one outbox, so a test can count messages but not tell
    // whose they were.
    std::uint64_t connect(const char* name = "claude", std::optional<peer::Signer> signer = {}) {
        peer::ClientIdentity client;
        client.pid = 4242;
        client.path = std::string("/opt/") + name;
        client.name = name;
        client.signer = signer;
        auto opened = bridge_->open_session(client, outbox_->sender());
        // Kept in the order of connecting: disconnects_[0] belongs to the test's first session.
        disconnects_.push_back(opened.disconnect);
        return opened.id;
    }

    void ready_page(const char* page = "p1", bool on = true, bool locked = false) {
        bridge_->page_state(page, true, on, locked);
    }
    void tools(const char* page, const char* list) {
        bridge_->page_tools(page, common::json::decode<std::vector<mcp::PageTool>>(parse(list).value()).value());
    }

    // Each request gets its own strand, so two started requests can wait side by side, and the
    // future lets a test look at an answer that is still outstanding.
    std::future<std::optional<Value>> start(std::uint64_t session, const std::string& line) {
        return asio::co_spawn(asio::make_strand(platform::runtime::io()),
                              server::handle(bridge_, session, parse(line).value()), asio::use_future);
    }
    // Blocks the test's thread until the answer is there. With a pending session and no approver
    // that lasts the whole approval_wait, so tests that decide in the meantime use start instead.
    std::optional<Value> send(std::uint64_t session, const std::string& line) { return start(session, line).get(); }
    // The name and the arguments are pasted into the line unescaped, so args must be valid JSON
    // text. A request that ends without an answer reads as null.
    Value call(std::uint64_t session, const char* name, const char* args = "{}") {
        auto answer = send(session, std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                                        name + R"(","arguments":)" + args + "}}");
        return answer ? (*answer)["result"] : Value(nullptr);
    }
    // Listing has an effect beyond its return value: the Bridge refuses a page tool's call with
    // STATE_CHANGED until the session has listed the current tools. That is why several tests call
    // this and ignore the names.
    std::vector<std::string> listed(std::uint64_t session) {
        auto answer = send(session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
        std::vector<std::string> names;
        for (const auto& tool : (*answer)["result"]["tools"]) names.push_back(tool["name"]);
        return names;
    }
    // Oldest first, so back() is the newest entry and front() the first one of this Bridge.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& e : bridge_->log_entries()) out.push_back(e.title);
        return out;
    }
    std::string refusal_of(const Value& result) { return dump(result["structuredContent"]); }
    // An approved client lists three tools and calls echo while payloads are recorded: a log of every kind.
    void recorded_call();

    fs::path dir_;
    std::mutex lock_;
    std::vector<std::string> scripts_;
    std::vector<Value> requests_;
    std::vector<std::string> windows_, notices_;
    // False plays a shell without window "main": call_main then reports false through `delivered`
    // and the request never reaches answer_.
    bool window_ = true;
    // By default the page answers with the arguments it was given, so a test can recognise its own
    // input in the result.
    PageAnswer answer_ = [](const Value& request) {
        return CallOutcome{CallOutcome::Kind::answered, request["args"], {}};
    };
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<wait::Outbox> outbox_ = wait::Outbox::make();
    std::vector<std::shared_ptr<wait::Signal>> disconnects_;
};

// Approves for the current connection only. A lock or a reload of the page ends that approval, and
// the next gated request runs the approver again.
Approver allow = [](const peer::ClientIdentity&) { return Decision::connection; };
// The status tool is in the middle of the page's list on purpose of comparison: a client receives
// it first, while the traffic export keeps the page's order. The hint on "risky" is what triggers
// the notice to confirm.
const char* three = R"([{"name":"echo","hash":"h1"},{"name":"tolvo_desktop_status","hash":"h2"},
                        {"name":"risky","hash":"h3","annotations":{"consequentialHint":true}}])";

TEST_F(Gateway, MessagesWithoutAnAnswer) {
    make();
    auto id = connect();
    // An empty expectation means that no answer is sent at all, as for notifications, batches,
    // bare strings and stray results. An id of null still makes a request and is answered with
    // that null.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", ""},
        {R"("ping")", ""},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
        {R"({"jsonrpc":"2.0","id":"x","method":"tools/LIST"})",
         R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found: tools/LIST"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})",
         R"({"jsonrpc":"2.0","id":4,"result":{"resourceTemplates":[]}})"},
    };
    for (const auto& [line, expected] : cases) {
        auto answer = send(id, line);
        EXPECT_EQ(answer ? dump(*answer) : "", expected) << line;
    }
    // The client name has 100 characters and no version; the session is expected to keep the first
    // 80.
    auto init = send(id, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",
                             "clientInfo":{"name":")" +
                             std::string(100, 'x') + R"("}}})");
    EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(dump(bridge_->sessions_json()[0]["clientInfo"]), "\"" + std::string(80, 'x') + "\"");
    std::string umlauts;
    // The cut is by characters, not bytes: each of these letters takes two bytes in UTF-8, so 80
    // of them are the 160 bytes that substr takes. A cut at 80 bytes would keep only 40 letters.
    for (int i = 0; i < 100; ++i) umlauts += "\u00e4";
    bridge_->set_client_info(id, umlauts);
    EXPECT_EQ(bridge_->sessions_json()[0]["clientInfo"], umlauts.substr(0, 160));
}

TEST_F(Gateway, PendingSessionsGetTheStatusToolOnly) {
    Timing timing;
    // Nobody answers in this test, so each gated request lasts this long; the short wait keeps the
    // two of them quick.
    timing.approval_wait = std::chrono::milliseconds(200);
    make({}, timing);
    auto first = connect();
    EXPECT_EQ(first, 1u);
    bridge_->close_session(first);
    auto id = connect();
    // The first session has closed, yet its id is not handed out again.
    EXPECT_EQ(id, 2u);
    // The status tool passes without approval and without asking: the window list further down has
    // no entry for this call.
    auto status = call(id, "tolvo_desktop_status");
    EXPECT_EQ(dump(status["structuredContent"]),
              R"({"accessEnabled":false,"approval":"pending","tolvoLoaded":false,"toolsSwitchedOnInTolvo":false,)"
              R"("locked":true,"toolCount":0,"hints":["The user has not approved this connection yet; Tolvo asks )"
              R"(when you list or call its tools.","Tolvo's window is not loaded."]})");
    ready_page();
    tools("p1", three);
    EXPECT_EQ(listed(id), std::vector<std::string>{"tolvo_desktop_status"});
    EXPECT_EQ(titles().back(), "tools/list \u2192 status tool only");
    EXPECT_EQ(refusal_of(call(id, "echo")),
              R"({"error":"NOT_ALLOWED","message":"The user has not approved this connection in Tolvo yet.",)"
              R"("requiredAction":"ask the user to approve the connection in Tolvo, then call tools/list again"})");
    // Each request went unanswered and ended its window; the next one asked again.
    EXPECT_EQ(windows(), (std::vector<std::string>{"open 2 claude", "close 2", "open 2 claude", "close 2"}));
    auto log = titles();
    EXPECT_EQ(std::count(log.begin(), log.end(), "approval not answered"), 2);
}

TEST_F(Gateway, ApprovedCallsReachThePageAndComeBack) {
    make(allow);
    auto id = connect();
    ready_page();
    tools("p1", three);
    // The approver has already said yes here; approval alone is not enough, because the client has
    // not yet seen the tools it would be calling.
    EXPECT_EQ(refusal_of(call(id, "echo")),
              R"({"error":"STATE_CHANGED","message":"You have not listed Tolvo's tools since the connection was )"
              R"(approved or Tolvo changed.","requiredAction":"call tools/list again, then retry only if the call )"
              R"(still makes sense"})");
    EXPECT_EQ(listed(id), (std::vector<std::string>{"tolvo_desktop_status", "echo", "risky"}));
    auto list_entry = titles();
    EXPECT_NE(std::find(list_entry.begin(), list_entry.end(), "tools/list \u2192 3 tools"), list_entry.end());

    EXPECT_EQ(dump(call(id, "echo", R"({"q":"hi"})")),
              R"({"content":[{"type":"text","text":"{\"q\":\"hi\"}"}],"structuredContent":{"q":"hi"}})");
    // Only the second echo is here: the call refused before the listing was not relayed to the
    // page.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0]["callId"].get<std::string>().size(), 36u);
    // The call id differs in each run, so the comparison skips it: 11 characters for the opening
    // up to the id, 36 for the id and 2 for its closing quote and comma make 49.
    EXPECT_EQ(dump(requests_[0]).substr(49), R"("pageId":"p1","name":"echo","hash":"h1","args":{"q":"hi"}})");
    EXPECT_EQ(call(id, "nope")["structuredContent"]["message"], "\"nope\" was not in the tool list you received.");

    // A failure text that is itself a JSON object becomes the structured content, and its "error"
    // member becomes the code in the log.
    answer_ = [](const Value&) { return CallOutcome{CallOutcome::Kind::failed, nullptr, R"({"error":"LOCKED"})"}; };
    auto failed = call(id, "echo");
    EXPECT_EQ(failed["isError"], true);
    EXPECT_EQ(dump(failed["structuredContent"]), R"({"error":"LOCKED"})");
    answer_ = [](const Value&) { return CallOutcome{CallOutcome::Kind::stale, nullptr, "\"echo\" changed"}; };
    auto stale = call(id, "echo")["structuredContent"];
    EXPECT_EQ(stale["error"], "STATE_CHANGED");
    EXPECT_EQ(stale["message"], "\"echo\" changed");

    auto calls = bridge_->log_entries();
    std::vector<std::string> outcomes;
    for (const auto& e : calls) {
        if (e.kind == traffic::Kind::call) outcomes.push_back(std::string(e.code.value_or("ok")));
    }
    // In order: the call before the listing, the answered echo, the unknown name, the page's
    // failure and the stale tool. An entry without a code counts as "ok".
    EXPECT_EQ(outcomes, (std::vector<std::string>{"STATE_CHANGED", "ok", "STATE_CHANGED", "LOCKED", "STATE_CHANGED"}));
    // Refused calls count too: five were made, but only three reached the page.
    EXPECT_EQ(bridge_->sessions_json()[0]["calls"], 5);
    EXPECT_EQ(bridge_->pending_calls(), 0u);
}

TEST_F(Gateway, CallsThatEndWithoutTheirAnswer) {
    Timing timing;
    // The message below states the limit in whole seconds, so 300 ms reads as "0 s".
    timing.call_timeout = std::chrono::milliseconds(300);
    make(allow, timing);
    auto id = connect();
    ready_page();
    tools("p1", three);
    listed(id);

    answer_ = [](const Value&) { return std::nullopt; };
    EXPECT_EQ(call(id, "echo")["content"][0]["text"],
              "Tolvo did not answer within 0 s. The call may still complete; check the current state before retrying.");
    EXPECT_EQ(bridge_->pending_calls(), 0u);

    // A reload while the call waits: the page is new, its pending calls are dropped.
    answer_ = [this](const Value&) {
        // The request was delivered to "p1"; a report from another page id means a reload, which
        // drops the pending call's slot. The wait ends there, with a text that differs from the
        // time-out's.
        bridge_->page_state("p2", true, true, false);
        return std::nullopt;
    };
    EXPECT_EQ(call(id, "echo")["content"][0]["text"],
              "Tolvo was reloaded while the call ran. It may or may not have completed; check the current state before "
              "retrying.");
    auto log = titles();
    EXPECT_NE(std::find(log.begin(), log.end(), "Tolvo reloaded"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "approval ended (Tolvo locked or reloaded)"), log.end());

    // The new page starts without tools and the connection's approval has ended, so tools must be
    // reported and listed again before the next call can get as far as the missing window.
    tools("p2", three);
    listed(id);
    window_ = false;
    EXPECT_EQ(call(id, "echo")["content"][0]["text"], "Tolvo's window is not available; the call did not run.");
    EXPECT_EQ(bridge_->pending_calls(), 0u);
}

TEST_F(Gateway, PageStatesGateTheRequests) {
    Timing timing;
    // No page has reported when the first call arrives, so that call waits this long before it
    // fails with INVALID_STATE.
    timing.page_wait = std::chrono::milliseconds(300);
    timing.page_poll = std::chrono::milliseconds(50);
    make(allow, timing);
    auto id = connect();
    EXPECT_EQ(dump(call(id, "echo")["structuredContent"]["error"]), "\"INVALID_STATE\"");
    // A page that is loaded but switched off is a different refusal from no page at all: the user
    // has to act, so the answer names the setting.
    ready_page("p1", false);
    EXPECT_EQ(refusal_of(call(id, "echo")),
              R"({"error":"NOT_ALLOWED","message":"\"Offer agent tools\" is off in Tolvo (Settings → General).",)"
              R"("requiredAction":"ask the user to switch on \"Offer agent tools\" in Tolvo's settings"})");
    ready_page("p1", true, false);
    listed(id);
    EXPECT_EQ(bridge_->status(id)["structuredContent"]["hints"].size(), 0u);
    EXPECT_EQ(bridge_->status(id)["structuredContent"]["accessEnabled"], true);

    // Unlocked to locked ends single-connection approvals; switching off disconnects everyone.
    ready_page("p1", true, true);
    EXPECT_EQ(bridge_->sessions_json()[0]["approval"], "pending");
    // Locking takes the approval away but keeps the connection; only the switch-off below fires
    // the signal.
    EXPECT_FALSE(disconnects_[0]->fired());
    ready_page("p1", false, true);
    EXPECT_TRUE(disconnects_[0]->fired());
    auto log = titles();
    for (const char* note : {"agent tools switched on in Tolvo", "Tolvo locked", "agent tools switched off in Tolvo"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), note), log.end()) << note;
    }
    // Every report came from "p1", so changes of its switch and lock must not be taken for a
    // reload.
    EXPECT_EQ(std::find(log.begin(), log.end(), "Tolvo reloaded"), log.end());
}

TEST_F(Gateway, ListChangedOncePerChangeAndOnlyForListers) {
    make(allow);
    auto lister = connect("lister");
    // This client never lists. Because the outbox is shared, a message sent to it as well would
    // make the count below 2.
    connect("silent");
    ready_page();
    tools("p1", three);
    listed(lister);
    // Drops whatever the set-up queued, so that only the two changes below are counted.
    outbox_->take_all();
    tools("p1", R"([{"name":"echo","hash":"h9"}])");
    // Follows the first change well within the 250 ms of list_changed_delay, so both are told in
    // one message. The 600 ms sleep leaves time for a second one to show up if they were not
    // joined.
    tools("p1", R"([{"name":"echo","hash":"h8"}])");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto sent = outbox_->take_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dump(sent[0]), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    // The same state again is not told twice.
    bridge_->page_state("p1", true, true, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(outbox_->take_all().size(), 0u);
}

TEST_F(Gateway, PillShowsApprovedClientsOnly) {
    make();
    connect("claude");
    auto listed_before = [&] {
        std::lock_guard guard(lock_);
        return scripts_.back();
    };
    // The client is connected but still pending, so the page is told of an empty list.
    EXPECT_EQ(listed_before(), "window.__tolvoDesktopAgentClients && window.__tolvoDesktopAgentClients([]);");
    fs::create_directories(dir_);
    settings::AgentSettings settings;
    // Path and signer are the ones that connect gives the client below. The settings must be saved
    // before the next make, as this Bridge's own settings are not changed here.
    settings.allowed.push_back({"Signed", "/opt/signed", "Maker", "maker", 1});
    ASSERT_TRUE(settings.save(dir_));
    make();
    connect("signed", peer::Signer{"Maker", "maker"});
    EXPECT_EQ(listed_before(),
              R"(window.__tolvoDesktopAgentClients && window.__tolvoDesktopAgentClients([{"id":1,"name":"signed"}]);)");
    // A match on the allow list approves the session as it connects, with no approver and no
    // window.
    EXPECT_EQ(titles().front(), "connected (always allowed)");
}

TEST_F(Gateway, OneWindowServesEveryWaitingRequestAndOneDecisionAnswersThemAll) {
    make();
    auto id = connect("node");
    ready_page();
    tools("p1", three);
    const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
    auto first = start(id, list);
    auto second = start(id, list);
    // The notice shows that a request has started to ask; deciding before that would not test the
    // waiting.
    ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Both requests wait on the session's one approval, so the second opens no window and raises
    // no second notice.
    EXPECT_EQ(windows(), std::vector<std::string>{"open 1 node"});
    EXPECT_EQ(notices(), std::vector<std::string>{"node wants to use Tolvo's agent tools."});

    bridge_->decide(id, Decision::connection);
    for (auto* answer : {&first, &second}) EXPECT_EQ((*answer->get())["result"]["tools"].size(), 3u);
    EXPECT_EQ(windows(), (std::vector<std::string>{"open 1 node", "close 1"}));
    EXPECT_EQ(notices().back(), "node is now connected to Tolvo.");
    // The window's own end after the decision is no answer and changes nothing.
    bridge_->decide(id, Decision::none);
    EXPECT_EQ(bridge_->sessions_json()[0]["approval"], "connection");
    auto log = titles();
    EXPECT_EQ(std::count(log.begin(), log.end(), "allowed for this connection"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "approval not answered"), 0);
    // A consequential tool brings the main window forward with a notice; the gateway does not wait for it.
    listed(id);
    // The fake page answers at once, so the call returns although nobody confirmed: confirming is
    // left to the page.
    call(id, "risky");
    EXPECT_EQ(notices().back(), "node wants to run \"risky\". Please confirm in Tolvo.");
}

TEST_F(Gateway, AClosedWindowLeavesItsRequestWaitingUntilTheTimeOut) {
    Timing timing;
    timing.approval_wait = std::chrono::milliseconds(400);
    make({}, timing);
    auto id = connect("node");
    ready_page();
    tools("p1", three);
    auto waiting = start(id, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    ASSERT_TRUE(eventually([&] { return !windows().empty(); }));
    bridge_->decide(id, Decision::none);  // the user closed the window
    // The request started up to 400 ms ago at most and must outlive the window: closing it is no
    // denial.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_EQ((*waiting.get())["result"]["tools"].size(), 1u);
    auto log = titles();
    // The closing already logged this entry, so the time-out that ends the request must not add
    // another.
    EXPECT_EQ(std::count(log.begin(), log.end(), "approval not answered"), 1) << "the time-out found it answered";
    EXPECT_EQ(bridge_->sessions_json()[0]["approval"], "pending");

    // The next request asks again; a denial then holds for the rest of the connection, without a window.
    auto again = start(id, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    // The three entries are the first open and close and the new open; waiting for the third
    // ensures that the denial meets the second request.
    ASSERT_TRUE(eventually([&] { return windows().size() == 3; }));
    bridge_->decide(id, Decision::deny);
    EXPECT_EQ((*again.get())["result"]["tools"].size(), 1u);
    EXPECT_EQ(refusal_of(call(id, "echo")),
              R"({"error":"NOT_ALLOWED","message":"The user declined this connection in Tolvo."})");
    EXPECT_EQ(windows(), (std::vector<std::string>{"open 1 node", "close 1", "open 1 node", "close 1"}));
    log = titles();
    EXPECT_EQ(std::count(log.begin(), log.end(), "denied by the user"), 1);
}

TEST_F(Gateway, AClosedSessionClosesItsWindowAndItsCallEndsUnanswered) {
    make();
    auto id = connect();
    auto other = connect("other");
    ready_page();
    // The page has reported no tools, yet the call waits for approval: the gate comes before the
    // check of the tool's name.
    auto waiting = start(id, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
    ASSERT_TRUE(eventually([&] { return !windows().empty(); }));
    // This session has no approval window, so closing it must not record a "close 2".
    bridge_->close_session(other);
    bridge_->close_session(id);
    // Destroying the session ends its watched approval, which wakes the waiting call; with the
    // session gone there is no one to answer.
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_EQ(windows(), (std::vector<std::string>{"open 1 claude", "close 1"}));
    EXPECT_EQ(bridge_->pairing_info(id), std::nullopt);
}

void Gateway::recorded_call() {
    make(allow);
    auto id = connect();
    ready_page();
    tools("p1", three);
    // Switched on before the listing and the call, as payloads are kept only while recording. The
    // fake page echoes the arguments, so "secret" lands in both the args and the result.
    bridge_->set_recording(true);
    listed(id);
    call(id, "echo", R"({"q":"secret"})");
}

TEST_F(Gateway, WindowStateDescribesThePageAsItStands) {
    make();
    auto state = parse(bridge_->ui_state()).value();
    EXPECT_EQ(dump(state["tolvo"]), R"({"loaded":false,"ready":false,"switchedOn":false,"locked":true,"tools":0})");
    EXPECT_EQ(state["enabled"], false);
    EXPECT_EQ(dump(state["log"]), "[]");
    EXPECT_EQ(dump(state["stats"]["totals"]), R"({"calls":0,"errors":0,"toolsLists":0,"listChanged":0})");
    ready_page("p1", true, true);
    tools("p1", three);
    state = parse(bridge_->ui_state()).value();
    // Enabled needs a page that is ready and switched on; the lock is not part of it, so this
    // holds while "locked" is true.
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(dump(state["tolvo"]), R"({"loaded":true,"ready":true,"switchedOn":true,"locked":true,"tools":3})");
    bridge_->clear_log();
    state = parse(bridge_->ui_state()).value();
    // Clearing leaves one entry behind, the note of the clearing itself.
    ASSERT_EQ(state["log"].size(), 1u);
    EXPECT_EQ(state["log"][0]["title"], "log cleared");
}

TEST_F(Gateway, WindowStateListsTheLogNewestFirstWithoutPayloads) {
    recorded_call();
    auto state = parse(bridge_->ui_state()).value();
    const auto& log = state["log"];
    ASSERT_GE(log.size(), 3u);
    auto entries = bridge_->log_entries();
    ASSERT_EQ(log.size(), entries.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        // Index 0 of the window's log is the last entry held. The expected summary is the full
        // entry without its four payload members, so a member missing from write_summary, or one
        // too many, fails here.
        Value expected = entries[entries.size() - 1 - i].json();
        bool payload = false;
        // erase returns the number of members removed, so hasPayload is true as soon as one of the
        // four was present.
        for (const char* member : {"args", "result", "error", "detail"}) payload |= expected.erase(member) > 0;
        expected["hasPayload"] = payload;
        EXPECT_EQ(log[i], expected) << i;
    }
    EXPECT_EQ(log[0]["tool"], "echo");
    EXPECT_EQ(log[0]["hasPayload"], true);
    EXPECT_EQ(dump(state).find("secret"), std::string::npos);
    EXPECT_EQ(state["recording"], true);
    EXPECT_EQ(state["sessions"], bridge_->sessions_json());
}

TEST_F(Gateway, TrafficExportsHoldEveryEntryOldestFirst) {
    recorded_call();
    auto entries = bridge_->log_entries();

    std::string ndjson = bridge_->export_log(true, false);
    // Must hold before the loop below: without a final newline, find would return npos, end + 1
    // would wrap to 0 and the loop would start over without end.
    ASSERT_TRUE(ndjson.ends_with("\n"));
    std::vector<Value> lines;
    for (std::size_t at = 0; at < ndjson.size();) {
        auto end = ndjson.find('\n', at);
        lines.push_back(parse(ndjson.substr(at, end - at)).value());
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), entries.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], entries[i].json());
    EXPECT_NE(ndjson.find("secret"), std::string::npos);

    std::string redacted = bridge_->export_log(true, true);
    EXPECT_EQ(redacted.find("secret"), std::string::npos);
    // The placeholder gives the length of the compact text: {"q":"secret"} has 14 characters.
    EXPECT_NE(redacted.find(R"("tool":"echo","args":"[redacted: 14 chars]","result":"[redacted: )"), std::string::npos)
        << redacted;

    for (bool redact : {false, true}) {
        std::string text = bridge_->export_log(false, redact);
        EXPECT_TRUE(text.starts_with("{\n  \"exportedAt\": \"")) << text.substr(0, 40);
        EXPECT_TRUE(text.ends_with("\n}") && !text.ends_with("\n}\n"));
        auto document = parse(text).value();
        std::vector<std::string> keys;
        for (const auto& [key, value] : document.items()) keys.push_back(key);
        // The order is compared as well, so members must be added to the export in this sequence.
        EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "app", "redacted", "recording", "accessEnabled",
                                                  "tolvo", "sessions", "stats", "entries"}));
        EXPECT_EQ(dump(document["app"]), std::string(R"({"name":"Tolvo Desktop","version":")") +
                                             build_settings::version + R"(","os":"linux","arch":")" +
                                             build_settings::architecture + R"("})");
        EXPECT_EQ(document["redacted"], redact);
        // Names only, in the order the page reported them.
        EXPECT_EQ(
            dump(document["tolvo"]),
            R"({"loaded":true,"switchedOn":true,"locked":false,"tools":["echo","tolvo_desktop_status","risky"]})");
        EXPECT_EQ(document["entries"].size(), entries.size());
        // One check for both rounds: the word must be absent when redacting and present when not.
        EXPECT_EQ(text.find("secret") == std::string::npos, redact);
    }
}

// An empty code is accepted as it stands and does not become "FAILED". Lower case, a number, an
// array, plain prose, empty text and a run of capitals beyond 32 all do.
TEST(ErrorCode, OnlyShortCapitals) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":"LOCKED"})", "LOCKED"},
        {R"({"error":""})", ""},
        {R"({"error":"locked"})", "FAILED"},
        {"plain prose", "FAILED"},
        {R"({"error":1})", "FAILED"},
        {R"(["LOCKED"])", "FAILED"},
        {R"({"error":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", "FAILED"},
        {"", "FAILED"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(error_code(text), code) << text;
}

}  // namespace
}  // namespace agent::bridge
