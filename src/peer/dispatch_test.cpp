/*
 * Runs the dispatcher against a fake node and a fake binder, without any network. Both write what
 * they are asked into one shared list, so a test can compare the page's reply and also which calls
 * reached the node and in what order. Ops are started directly, and the io_context is then run on
 * the test's thread until nothing is left to do. Switches on the fixture and on the fake node make
 * a bind fail, a reset fail, mDNS stay off or a bind wait.
 */
#include "peer/dispatch.h"

#include "peer/test_ids.h"
#include "peer/wire.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <variant>

namespace zelk::dispatch {
namespace {

using common::json::Value;

// Dereferences the parse result unchecked, so the text has to be valid JSON.
Value json(std::string_view text) { return *common::json::parse(text); }

// A node that answers from its fields and writes down what it was asked, one line a call.
class FakeNode : public Node {
public:
    // The call list belongs to the fixture and is held by reference, so lines from several nodes
    // and from the binder end up in one sequence.
    FakeNode(SecretKey key, bool mdns, bool lan_only, std::vector<std::string>& calls)
        : key_(std::move(key)), mdns_(mdns), lan_only_(lan_only), calls_(calls) {}

    Id endpoint_id() const override { return key_.id(); }
    std::optional<std::uint16_t> port() const override { return port_; }
    // Compares with the key the node was made with, which is what lets the reuse rule tell key_a
    // from key_b.
    bool bound_with(const SecretKey& key) const override { return key == key_; }
    bool lan_only() const override { return lan_only_; }
    bool mdns() const override { return mdns_; }
    // Like ticket and info, this leaves no line in the call list; the tables expect no call for
    // these ops.
    Value status() const override { return json(R"({"endpointId":"fake"})"); }
    Result<std::string> ticket() const override { return std::string("endpointfake"); }
    Result<void> listen(const std::string& alpn) override { return note("listen " + alpn); }
    Result<void> unlisten(const std::string& alpn) override { return note("unlisten " + alpn); }
    void accept(const std::string& alpn, Done<std::optional<OpenedStream>> done) override {
        noted("accept " + alpn);
        // The name "none" selects the empty answer, which the page sees as a null header.
        if (alpn == "none") return done(std::optional<OpenedStream>());
        done(std::optional<OpenedStream>(OpenedStream{"i7", "remote"}));
    }
    void connect(EndpointAddr peer, const std::string& alpn, Done<OpenedStream> done) override {
        noted("connect " + short_id(peer.id) + " " + alpn);
        done(OpenedStream{"i1", id_text(peer.id)});
    }
    void read(const std::string& id, Done<std::optional<std::string>> done) override {
        noted("read " + id);
        // Two ids choose the special cases: "end" gives no message at all, "empty" a message of
        // zero bytes. Other ids give "payload".
        if (id == "end") return done(std::optional<std::string>());
        if (id == "empty") return done(std::optional<std::string>(""));
        done(std::optional<std::string>("payload"));
    }
    void write(const std::string& id, std::string payload, Done<void> done) override {
        // Writes down the size instead of the bytes, which keeps the line short for a payload of
        // 33554432 bytes.
        noted("write " + id + " " + std::to_string(payload.size()));
        done({});
    }
    Result<void> close(const std::string& id) override { return note("close " + id); }
    Result<Value> info(const std::string& id) const override {
        // "i1" is the one stream that exists here, matching the id that connect hands out.
        if (id != "i1") return common::fail("Zelk stream is closed");
        return json(R"({"remoteEndpointId":"x"})");
    }
    Result<bool> set_lan_hint(std::string_view id, const std::vector<std::string>& addresses) override {
        // The addresses are joined in the order received, so a line shows which entries the
        // dispatcher let through.
        std::string line = "lanHint " + std::string(id);
        for (const auto& a : addresses) line += " " + a;
        noted(line);
        return true;
    }
    Result<void> reset() override {
        noted("reset");
        // The call is noted before the failure, so a refused reset still shows up in the list.
        if (fail_reset) return common::fail("reset failed");
        return {};
    }
    void retire(std::function<void()> done) override {
        noted("retire");
        // Answers at once, so the dispatcher empties its slot and starts the new bind while still
        // inside this call.
        done();
    }

    bool fail_reset = false;
    // Public so that a test can clear it and see the port reported as null.
    std::optional<std::uint16_t> port_ = 4433;

private:
    Result<void> note(std::string line) const {
        calls_.push_back(std::move(line));
        return {};
    }
    void noted(std::string line) const { calls_.push_back(std::move(line)); }
    SecretKey key_;
    bool mdns_, lan_only_;
    std::vector<std::string>& calls_;
};

// Both are exactly 32 bytes, the length a bind demands, and they differ so that a change of key
// can be tested.
const std::string key_a(32, 'a'), key_b(32, 'b');

class DispatcherTest : public ::testing::Test {
protected:
    // Binds a FakeNode, or fails with `bind_failure`; a bind whose completion is held back waits in `held`.
    std::shared_ptr<Dispatcher> dispatcher =
        std::make_shared<Dispatcher>(io.get_executor(), [this](BindRequest request, Done<std::shared_ptr<Node>> done) {
            // Noted before the outcome is decided, so failed binds are listed too.
            calls.push_back("bind mdns=" + std::to_string(request.mdns) +
                            " lanOnly=" + std::to_string(request.lan_only));
            // An empty bind_failure means that binds succeed.
            if (!bind_failure.empty()) return done(common::fail(bind_failure));
            // A node whose mDNS failed to start reports it off.
            last = std::make_shared<FakeNode>(request.key, request.mdns && mdns_works, request.lan_only, calls);
            if (hold_binds) {
                // Keeps the completion and the node for later. Until the test calls held, the
                // dispatcher's lock stays taken.
                held = [done, node = last] { done(std::shared_ptr<Node>(node)); };
                return;
            }
            done(std::shared_ptr<Node>(last));
        });

    Result<Reply> call(std::string_view op, std::string_view header = "{}", std::string body = {}) {
        // Stays empty when the op has not completed by the time the run ends, which the caller
        // sees as "(no answer)" instead of a hang.
        std::optional<Result<Reply>> answer;
        dispatcher->call(op, json(header), std::move(body), [&](Result<Reply> r) { answer.emplace(std::move(r)); });
        // A run that has used up its work leaves the io_context stopped, and a further run would
        // return at once without this.
        io.restart();
        io.run();
        if (!answer) return common::fail("(no answer)");
        return std::move(*answer);
    }
    // The header's text, or the failure's.
    std::string answer(std::string_view op, std::string_view header = "{}", std::string body = {}) {
        auto r = call(op, header, std::move(body));
        // Folding both outcomes into one string lets the tables hold replies and failures in the
        // same column.
        return r ? common::json::dump(r->header) : "error: " + r.error();
    }
    // Empties the list while returning it. The vector object stays the same, so the references
    // held by the nodes remain valid.
    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

    asio::io_context io;
    std::vector<std::string> calls;
    std::shared_ptr<FakeNode> last;
    std::string bind_failure;
    bool mdns_works = true;
    bool hold_binds = false;
    std::function<void()> held;
};

TEST_F(DispatcherTest, UnboundAnswersAndTheFirstCheckOfEachOp) {
    struct Case {
        std::string_view op, header, expected;
        std::string body = {};
    };
    // The rows share one dispatcher, and none of them gets as far as a successful bind, so the
    // slot is empty throughout. The oversized "write" shows that the missing node is reported
    // ahead of the size. "Bind" and "bind " show that op names are compared exactly, with case and
    // blanks.
    const Case table[] = {
        {"status", "{}", R"({"bound":false})"},
        {"ticket", "{}", "error: Zelk is not bound yet"},
        {"listen", "{}", "error: Zelk is not bound yet"},
        {"unlisten", "{}", "{}"},
        {"accept", "{}", "error: Zelk is not bound yet"},
        {"connect", "{}", "error: Zelk is not bound yet"},  // the node before the peer
        {"read", "{}", "error: Zelk is not bound yet"},
        {"write", "{}", "error: Zelk is not bound yet", std::string(wire::max_message + 1, 'x')},
        {"close", "{}", "{}"},  // the id is not even looked for
        {"info", "{}", "error: Zelk is not bound yet"},
        {"lanHint", "{}", "error: Zelk is not bound yet"},
        {"Bind", "{}", "error: unknown Zelk op Bind"},
        {"bind ", "{}", "error: unknown Zelk op bind "},
        {"bind", "{}", "error: Zelk secret key must be 32 bytes, got 31", std::string(31, 'k')},
        {"bind", "{}", "error: Zelk secret key must be 32 bytes, got 0"},
    };
    for (const auto& c : table) EXPECT_EQ(answer(c.op, c.header, c.body), c.expected) << c.op << " " << c.header;
    // Not even the binder was asked: the wrong key lengths were refused before it.
    EXPECT_TRUE(calls.empty());
}

TEST_F(DispatcherTest, BoundOpsCheckTheirKeysInOrder) {
    auto bound = answer("bind", "{}", key_a);
    EXPECT_EQ(bound, R"({"endpointId":")" + id_text(SecretKey(key_a).id()) + R"(","port":4433})");
    // Drops the line of the bind itself, so that each row below starts from an empty list.
    take_calls();
    const std::string peer = id_text(testing_ids::second);
    struct Case {
        std::string op, header, expected, call;
        std::string body = {};
    };
    // The call column is the one line the node should have noted. It is empty where the dispatcher
    // refuses the op first, and for the methods that note nothing. The rows run in order on a
    // single node, which the last one leaves in place because its 31-byte key fails before
    // anything is retired.
    const Case table[] = {
        {"connect", "{}", "error: missing peer", ""},
        {"connect", R"({"peer":5,"alpn":7})", "error: missing peer", ""},
        {"connect", R"({"peer":"nope"})", "error: Enter a valid Zelk endpoint id or ticket (or zelk:<id>).", ""},
        {"connect", R"({"peer":" zelk:)" + peer + R"( ","alpn":"x/1"})",
         R"({"id":"i1","remoteEndpointId":")" + peer + R"("})", "connect 3d4017c3e8 x/1"},
        {"connect", R"({"peer":")" + peer + R"(","alpn":""})", R"({"id":"i1","remoteEndpointId":")" + peer + R"("})",
         "connect 3d4017c3e8 dremmodb/sync-v5"},
        {"listen", R"({"alpn":""})", "{}", "listen dremmodb/sync-v5"},
        {"listen", R"({"alpn":["x"]})", "{}", "listen dremmodb/sync-v5"},
        {"unlisten", R"({"alpn":"a/1"})", "{}", "unlisten a/1"},
        {"accept", R"({"alpn":"none"})", "null", "accept none"},
        {"accept", R"({"alpn":"a/1"})", R"({"id":"i7","remoteEndpointId":"remote"})", "accept a/1"},
        {"read", "{}", "error: missing id", ""},
        {"read", R"({"id":"end"})", R"({"eof":true})", "read end"},
        {"write", "{}", "error: missing id", "", std::string(wire::max_message + 1, 'x')},  // the id first
        {"write", R"({"id":"i1"})", "error: Zelk frame too large: 33554433", "",
         std::string(wire::max_message + 1, 'x')},  // the size before the stream
        {"write", R"({"id":"i1"})", "{}", "write i1 33554432", std::string(wire::max_message, 'x')},
        {"write", R"({"id":""})", "{}", "write  0"},  // "" is a string and passes
        {"close", "{}", "error: missing id", ""},
        {"close", R"({"id":"i99"})", "{}", "close i99"},
        {"info", R"({"id":3})", "error: missing id", ""},
        {"info", R"({"id":"i2"})", "error: Zelk stream is closed", ""},
        {"info", R"({"id":"i1"})", R"({"remoteEndpointId":"x"})", ""},
        {"lanHint", R"({"addrs":"10.0.0.1:1"})", "error: missing endpointId", ""},
        {"lanHint", R"({"endpointId":"e","addrs":["10.0.0.1:1",5,null,"[::1]:2"]})", R"({"changed":true})",
         "lanHint e 10.0.0.1:1 [::1]:2"},
        {"lanHint", R"({"endpointId":"e","addrs":{"a":"b"}})", R"({"changed":true})", "lanHint e"},
        {"ticket", "{}", R"({"ticket":"endpointfake"})", ""},
        {"status", "{}", R"({"endpointId":"fake"})", ""},
        {"bind", "{}", "error: Zelk secret key must be 32 bytes, got 31", "", std::string(31, 'a')},
    };
    for (const auto& c : table) {
        EXPECT_EQ(answer(c.op, c.header, c.body), c.expected) << c.op << " " << c.header;
        // Taken after each op, so a stray call is reported for the row that made it.
        auto made = take_calls();
        EXPECT_EQ(made, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << c.op << " " << c.header;
    }
}

TEST_F(DispatcherTest, ReadRepliesCarryThePayloadAsTheBody) {
    ASSERT_TRUE(call("bind", "{}", key_a));
    auto message = call("read", R"({"id":"i1"})");
    ASSERT_TRUE(message);
    EXPECT_EQ(common::json::dump(message->header), R"({"eof":false})");
    EXPECT_EQ(message->body, "payload");
    // A zero-byte message has eof false, while the end of the stream below has the same empty
    // body.
    auto empty = call("read", R"({"id":"empty"})");
    EXPECT_EQ(common::json::dump(empty->header), R"({"eof":false})");
    EXPECT_EQ(empty->body, "");
    EXPECT_EQ(call("read", R"({"id":"end"})")->body, "");
}

// Each row binds after a first bind with key A, mdns on, lanOnly off; "reused" keeps the node after a reset,
// "rebuilt" retires it and binds afresh.
TEST_F(DispatcherTest, TheReuseRule) {
    // first and second are the headers of the two binds. key belongs to the second, and expected
    // lists what that second bind alone causes.
    struct Case {
        const char* what;
        bool mdns_works;
        std::string first, second;
        const std::string& key;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> reused = {"reset"};
    const std::vector<std::string> rebuilt = {"retire", "bind mdns=1 lanOnly=0"};
    const Case table[] = {
        {"same key, no keys but op", true, "{}", "{}", key_a, reused},
        {"mdns no longer asked", true, "{}", R"({"mdns":false})", key_a, reused},
        {"mdns asked after a bind without", true, R"({"mdns":false})", "{}", key_a, rebuilt},
        {"mdns asked where it failed to start", false, "{}", "{}", key_a, rebuilt},
        {"lanOnly changes", true, "{}", R"({"lanOnly":true})", key_a, {"retire", "bind mdns=1 lanOnly=1"}},
        {"another key", true, "{}", "{}", key_b, rebuilt},
        {"a non-boolean mdns means true", true, R"({"mdns":false})", R"({"mdns":"no"})", key_a, rebuilt},
    };
    for (const auto& c : table) {
        // A new dispatcher for each row, so the first bind always starts with an empty slot and no
        // node is carried over.
        dispatcher = std::make_shared<Dispatcher>(io.get_executor(), [&](BindRequest r, Done<std::shared_ptr<Node>> d) {
            calls.push_back("bind mdns=" + std::to_string(r.mdns) + " lanOnly=" + std::to_string(r.lan_only));
            last = std::make_shared<FakeNode>(r.key, r.mdns && mdns_works, r.lan_only, calls);
            d(std::shared_ptr<Node>(last));
        });
        // Set before the first bind, because the fake node fixes its mDNS state when it is made.
        mdns_works = c.mdns_works;
        ASSERT_TRUE(call("bind", c.first, key_a)) << c.what;
        // Holding the first node keeps its memory in use, so a rebuilt node cannot get the same
        // address and pass for the old one in the comparison below.
        auto first = last;
        take_calls();
        auto second = answer("bind", c.second, c.key);
        EXPECT_EQ(take_calls(), c.expected) << c.what;
        EXPECT_EQ(second, R"({"endpointId":")" + id_text(SecretKey(c.key).id()) + R"(","port":4433})") << c.what;
        // The pointer is compared as well as the calls: a reuse must leave the very same node
        // object in place.
        EXPECT_EQ(last == first, c.expected == reused) << c.what;
    }
}

TEST_F(DispatcherTest, FailedBindsAndResets) {
    ASSERT_TRUE(call("bind", "{}", key_a));
    // The same key leads to a reuse, and so to the reset that now fails.
    last->fail_reset = true;
    EXPECT_EQ(answer("bind", "{}", key_a), "error: reset failed");
    // An answer here also shows that the failed bind released the lock; otherwise the text would
    // be "(no answer)".
    EXPECT_EQ(answer("status"), R"({"endpointId":"fake"})");  // the node stays

    // From here the binder fails. The other key below rules out a reuse, so the old node is
    // retired before the failure happens.
    bind_failure = "Could not bind the Zelk endpoint: no socket";
    take_calls();
    EXPECT_EQ(answer("bind", "{}", key_b), "error: Could not bind the Zelk endpoint: no socket");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"retire", "bind mdns=1 lanOnly=0"}));
    // The old node is gone and the new one was never made, so the slot is empty, not back at its
    // earlier state.
    EXPECT_EQ(answer("status"), R"({"bound":false})");
    EXPECT_EQ(answer("ticket"), "error: Zelk is not bound yet");
}

TEST_F(DispatcherTest, OpsThatArriveDuringABindSeeTheNewNode) {
    hold_binds = true;
    std::optional<Result<Reply>> bound, status;
    // Started without running the io_context, so that "status" is queued behind the bind before
    // either is carried out.
    dispatcher->call("bind", json("{}"), key_a, [&](Result<Reply> r) { bound.emplace(std::move(r)); });
    dispatcher->call("status", json("{}"), {}, [&](Result<Reply> r) { status.emplace(std::move(r)); });
    io.run();
    // The bind waits for its completion and "status" for the lock, so the run ends with both
    // unanswered.
    EXPECT_FALSE(bound);
    EXPECT_FALSE(status);
    ASSERT_TRUE(held);
    // The port is read when the bind completes, so clearing it now still shows in the reply.
    last->port_ = std::nullopt;
    // Completes the bind, which stores the node and frees the lock. The waiting "status" goes on
    // through the executor, hence the second run.
    held();
    io.restart();
    io.run();
    ASSERT_TRUE(bound && status);
    EXPECT_EQ(common::json::dump((*bound)->header),
              R"({"endpointId":")" + id_text(SecretKey(key_a).id()) + R"(","port":null})");
    // The answer is the node's own, not {"bound":false}, which proves that "status" waited for the
    // new node.
    EXPECT_EQ(common::json::dump((*status)->header), R"({"endpointId":"fake"})");
}

}  // namespace
}  // namespace zelk::dispatch
