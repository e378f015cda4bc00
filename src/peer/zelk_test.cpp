// zelk_test.cpp — the node on loopback, against another node and against a bare QUIC endpoint that sends exactly
// the bytes a case needs (lengths over the cap, streams before an accept, a peer that never reads).
#include "peer/zelk.h"

#include "log_capture.h"
#include "peer/dispatch.h"
#include "peer/wire.h"
#include "temp_folder.h"
#include "tls_identity.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <fstream>
#include <future>
#include <random>
#include <thread>

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;

template <class T>
T await(std::future<T>& f, std::chrono::seconds limit = 30s) {
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return f.get();
}

// Turns an operation with a completion into a blocking call.
template <class T, class Start>
T wait_for(Start start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return await(f);
}

NodeOptions loopback() {
    NodeOptions o;
    o.quic.bind = {quic::Address(asio::ip::make_address("127.0.0.1"), 0)};
    o.online_wait = 1s;
    o.linger = 3s;
    return o;
}

quic::Options raw_loopback() {
    quic::Options o;
    o.bind = {quic::Address(asio::ip::make_address("127.0.0.1"), 0)};
    return o;
}

class NodeTest : public ::testing::Test {
public:
    NodeTest() : runner([this] { io.run(); }) {}
    ~NodeTest() override {
        a.reset();
        b.reset();
        work.reset();
        io.stop();
        runner.join();
    }

    std::shared_ptr<Node> bind(char fill, bool lan_only = true, bool mdns = false, NodeOptions options = loopback()) {
        auto bound = wait_for<Result<std::shared_ptr<Node>>>([&](auto done) {
            bind_node(BindRequest{SecretKey(std::string(32, fill)), mdns, lan_only}, options, io.get_executor(), done);
        });
        EXPECT_TRUE(bound.ok()) << bound.error();
        return bound ? *bound : nullptr;
    }
    static Result<OpenedStream> connect(Node& node, const std::string& peer, std::string alpn = "dremmodb/sync-v5") {
        auto parsed = parse_peer(peer);
        if (!parsed) return std::move(parsed).failure();
        return wait_for<Result<OpenedStream>>([&](auto done) { node.connect(*parsed, alpn, done); });
    }
    static Result<std::optional<OpenedStream>> accept(Node& node, std::string alpn = "dremmodb/sync-v5") {
        return wait_for<Result<std::optional<OpenedStream>>>([&](auto done) { node.accept(alpn, done); });
    }
    static Result<std::optional<std::string>> read(Node& node, const std::string& id) {
        return wait_for<Result<std::optional<std::string>>>([&](auto done) { node.read(id, done); });
    }
    static Result<void> write(Node& node, const std::string& id, std::string payload) {
        return wait_for<Result<void>>([&](auto done) { node.write(id, std::move(payload), done); });
    }

    // A connection from a bare endpoint (the same one for every call of a test) to `node` listening on `alpn`.
    std::shared_ptr<quic::Connection> raw_dial(Node& node, std::string alpn = "dremmodb/sync-v5") {
        if (!raw) raw = quic::Endpoint::bind(quic::Key{7}, raw_loopback()).value();
        auto target = read_ticket(*node.ticket()).value();
        // The ticket also lists the interface addresses; the node listens on loopback only.
        std::erase_if(target.addresses, [](const quic::Address& a) { return !a.address().is_loopback(); });
        auto dialed = wait_for<Result<std::shared_ptr<quic::Connection>>>(
            [&](auto done) { raw->async_dial(target.id, target.addresses, alpn, done); });
        EXPECT_TRUE(dialed.ok()) << dialed.error();
        return dialed ? *dialed : nullptr;
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread runner;
    std::shared_ptr<Node> a, b;
    std::shared_ptr<quic::Endpoint> raw;
};

quic::BiStream open(quic::Connection& c) {
    return wait_for<Result<quic::BiStream>>([&](auto done) { c.async_open_bi(done); }).value();
}
Result<void> send(quic::SendStream& s, const std::string& bytes) {
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return wait_for<Result<void>>([&](auto done) { s.async_write(span, done); });
}

// Messages of each size from A to B and back on one stream pair, byte for byte. A write waits for the reader once
// the stream's window is full, so each goes beside its read.
void round_trips(Node& a, const std::string& a_id, Node& b, const std::string& b_id, std::vector<std::size_t> sizes) {
    for (auto size : sizes) {
        std::string up(size, 'u'), down(size, 'd');
        for (std::size_t i = 0; i < size; ++i) up[i] = static_cast<char>(i * 7), down[i] = static_cast<char>(i * 13);
        std::thread upload([&] { EXPECT_TRUE(NodeTest::write(a, a_id, up)); });
        auto got = NodeTest::read(b, b_id);
        upload.join();
        ASSERT_TRUE(got.ok() && *got) << size;
        EXPECT_TRUE(**got == up) << size;
        std::thread download([&] { EXPECT_TRUE(NodeTest::write(b, b_id, down)); });
        auto back = NodeTest::read(a, a_id);
        download.join();
        ASSERT_TRUE(back.ok() && *back) << size;
        EXPECT_TRUE(**back == down) << size;
    }
}

// Every datagram in: 3 in 100 dropped at random, and every fifth of the others held back behind the next one.
quic::InboundFilter lossy_and_reordered(unsigned seed) {
    struct State {
        std::mt19937 random;
        std::optional<quic::Datagram> held;
        unsigned count = 0;
    };
    auto state = std::make_shared<State>(State{std::mt19937(seed), std::nullopt, 0});
    return [state](quic::Datagram d) {
        std::vector<quic::Datagram> out;
        if (state->random() % 100 < 3) return out;
        if (!state->held && ++state->count % 5 == 0) {
            state->held = std::move(d);
            return out;
        }
        out.push_back(std::move(d));
        if (state->held) out.push_back(*std::exchange(state->held, std::nullopt));
        return out;
    };
}

TEST_F(NodeTest, MessagesBothWaysByTicketAndStatus) {
    b = bind('b');
    a = bind('a');
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto ticket = b->ticket();
    ASSERT_TRUE(ticket);
    // The ticket carries B's loopback address, so A needs no hint.
    auto out = connect(*a, *ticket);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->id, "i1");
    EXPECT_EQ(out->remote_endpoint_id, id_text(b->endpoint_id()));
    // A writes first: the stream reaches the accept with its first bytes.
    ASSERT_TRUE(write(*a, out->id, "hello"));
    auto in = accept(*b);
    ASSERT_TRUE(in.ok() && *in) << (in ? "null" : in.error());
    EXPECT_EQ((*in)->remote_endpoint_id, id_text(a->endpoint_id()));
    EXPECT_EQ(read(*b, (*in)->id)->value(), "hello");

    round_trips(*a, out->id, *b, (*in)->id, {0, 10, 4u << 20});

    auto status = b->status();
    EXPECT_EQ(status["openStreams"], 1);
    EXPECT_EQ(status["homeRelay"], nullptr);
    EXPECT_EQ(status["mdns"], false);
    auto info = a->info(out->id);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["outgoing"], true);
    EXPECT_EQ((*info)["direct"], true);
    EXPECT_EQ((*info)["everDirect"], true);
    EXPECT_EQ((*info)["selected"]["addr"], (*info)["paths"][0]["addr"]);

    // A's close: B reads the end; the id is gone on A's side at once.
    ASSERT_TRUE(a->close(out->id));
    EXPECT_EQ(read(*a, out->id).error(), "Zelk stream is closed");
    EXPECT_EQ(a->info(out->id).error(), "Zelk stream is closed");
    auto end = read(*b, (*in)->id);
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_FALSE(*end);
}

TEST_F(NodeTest, MessagesSurviveLossAndReordering) {
    auto options = loopback();
    options.quic.inbound_filter = lossy_and_reordered(1);
    b = bind('b', true, false, options);
    options.quic.inbound_filter = lossy_and_reordered(2);
    a = bind('a', true, false, options);
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto out = connect(*a, *b->ticket());
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(write(*a, out->id, "first"));
    auto in = accept(*b);
    ASSERT_TRUE(in.ok() && *in);
    EXPECT_EQ(read(*b, (*in)->id)->value(), "first");
    round_trips(*a, out->id, *b, (*in)->id, {0, 10, 4u << 20, 32u << 20});
}

TEST_F(NodeTest, AlpnsListenedListedAndUnlisted) {
    b = bind('b');
    a = bind('a');
    ASSERT_TRUE(b->listen("app/1"));
    auto ticket = *b->ticket();
    ASSERT_TRUE(connect(*a, ticket, "app/1").ok());
    // Listed but without a listener: the handshake completes, then B closes with (1, "not listening").
    ASSERT_TRUE(b->unlisten("app/1"));
    auto refused = connect(*a, ticket, "app/1");
    if (refused) {
        auto r = read(*a, refused->id);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("not listening"), std::string::npos) << r.error();
    } else {
        EXPECT_NE(refused.error().find("not listening"), std::string::npos) << refused.error();
    }
    // Never listed: refused in TLS.
    auto unlisted = connect(*a, ticket, "other/1");
    ASSERT_FALSE(unlisted.ok());
    EXPECT_TRUE(unlisted.error().starts_with("Could not connect over Zelk: ")) << unlisted.error();
    EXPECT_NE(unlisted.error().find("120"), std::string::npos) << unlisted.error();
    // B's addresses under another id: the dialer checks the key it is shown.
    auto target = read_ticket(ticket).value();
    target.id = SecretKey(std::string(32, 'z')).id();
    auto wrong = connect(*a, ticket_text(target));
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().starts_with("Could not connect over Zelk: ")) << wrong.error();
    // The node goes on serving.
    ASSERT_TRUE(b->listen("app/1"));
    EXPECT_TRUE(connect(*a, ticket, "app/1").ok());
}

TEST_F(NodeTest, FramesOverTheCapAndCutLengths) {
    b = bind('b');
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto connection = raw_dial(*b);
    ASSERT_TRUE(connection);

    auto over = open(*connection);
    ASSERT_TRUE(send(*over.send, std::string("\x02\x00\x00\x01", 4) + wire::head(1) + "x"));
    auto in = accept(*b);
    ASSERT_TRUE(in.ok() && *in);
    EXPECT_EQ(read(*b, (*in)->id).error(), "Zelk frame too large: 33554433");
    EXPECT_EQ(read(*b, (*in)->id).error(), "Zelk receive stream is closed");

    auto cut = open(*connection);
    ASSERT_TRUE(send(*cut.send, std::string("\x00\x00", 2)));
    ASSERT_TRUE(cut.send->finish());
    auto second = accept(*b);
    ASSERT_TRUE(second.ok() && *second);
    auto end = read(*b, (*second)->id);
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_FALSE(*end);

    auto at_cap = open(*connection);
    std::string big = wire::head(wire::max_message) + std::string(wire::max_message, 'z');
    std::thread writer([&] { EXPECT_TRUE(send(*at_cap.send, big)); });
    auto third = accept(*b);
    ASSERT_TRUE(third.ok() && *third);
    auto message = read(*b, (*third)->id);
    writer.join();
    ASSERT_TRUE(message.ok() && *message) << (message ? "eof" : message.error());
    EXPECT_EQ((*message)->size(), wire::max_message);
}

TEST_F(NodeTest, QueueOf64AndTheRegistryLimit) {
    b = bind('b');
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto connection = raw_dial(*b);
    std::vector<quic::BiStream> streams;
    for (int i = 0; i < 514; ++i) {
        streams.push_back(open(*connection));
        ASSERT_TRUE(send(*streams.back().send, wire::head(0)));
    }
    std::string last;
    for (int i = 1; i <= 512; ++i) {
        auto in = accept(*b);
        ASSERT_TRUE(in.ok() && *in) << i;
        last = (*in)->id;
    }
    EXPECT_EQ(last, "i512");
    EXPECT_EQ(accept(*b).error(), "too many open Zelk streams");
    ASSERT_TRUE(b->close("i1"));
    auto next = accept(*b);
    ASSERT_TRUE(next.ok() && *next);
    EXPECT_EQ((*next)->id, "i513");  // the refusal used no number
    EXPECT_EQ(b->status()["openStreams"], 512);
    // A reset: accepts waiting answer none, ids go on counting.
    ASSERT_TRUE(b->reset());
    EXPECT_EQ(b->status()["openStreams"], 0);
    auto after = accept(*b);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
}

// A peer opens 66 streams before any accept: 64 wait in the queue, the connection task holds the 65th while it
// waits for room, and the 66th stays inside the connection. A stream of a second connection, opened after all of
// them, shows it: it waits for room beside the 65th, so it reaches an accept before the 66th. Every stream arrives
// with its own bytes.
TEST_F(NodeTest, SixtySixStreamsBeforeAnAccept) {
    b = bind('b');
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto first = raw_dial(*b);
    auto second = raw_dial(*b);
    ASSERT_TRUE(first && second);
    std::vector<quic::BiStream> streams;
    auto send_one = [&](quic::Connection& c, const std::string& label) {
        streams.push_back(open(c));
        ASSERT_TRUE(send(*streams.back().send, wire::head(label.size()) + label));
    };
    std::vector<std::string> expected;
    for (int i = 1; i <= 66; ++i) {
        send_one(*first, "first " + std::to_string(i));
        if (i <= 65) expected.push_back("first " + std::to_string(i));
    }
    // The node cannot be asked what it holds; time on loopback lets each stream reach it.
    std::this_thread::sleep_for(500ms);
    send_one(*second, "second 1");
    std::this_thread::sleep_for(500ms);
    expected.push_back("second 1");
    expected.push_back("first 66");

    std::vector<std::string> got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto in = accept(*b);
        ASSERT_TRUE(in.ok() && *in) << i;
        auto message = read(*b, (*in)->id);
        ASSERT_TRUE(message.ok() && *message) << i;
        got.push_back(**message);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(NodeTest, LingerClosesAnOutgoingConnectionWithDone) {
    a = bind('a');
    auto server = quic::Endpoint::bind(quic::Key{9}, raw_loopback()).value();
    server->set_alpns({"dremmodb/sync-v5"});
    EndpointAddr target{server->id(), std::nullopt, {server->bound_sockets().at(0)}};
    auto opened = connect(*a, ticket_text(target));
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(write(*a, opened->id, "never read"));
    auto incoming = wait_for<quic::Incoming>([&](auto done) { server->async_accept(done); });
    ASSERT_EQ(incoming.kind, quic::Incoming::Kind::connection) << incoming.error;
    // The peer never reads; the close answers at once and the connection ends with (0, "done") after the linger.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->close(opened->id));
    auto closed = wait_for<quic::CloseInfo>([&](auto done) { incoming.connection->async_wait_closed(done); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(closed.application);
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(closed.reason, "done");
    server->close();
}

// A close while a write waits on a peer that never reads: the close answers at once, the write is cut after the
// linger with the text of a write after the close, and the connection then ends with (0, "done").
TEST_F(NodeTest, CloseWithAWriteInFlight) {
    auto options = loopback();
    options.linger = 1s;
    a = bind('a', true, false, options);
    auto server = quic::Endpoint::bind(quic::Key{9}, raw_loopback()).value();
    server->set_alpns({"dremmodb/sync-v5"});
    EndpointAddr target{server->id(), std::nullopt, {server->bound_sockets().at(0)}};
    auto opened = connect(*a, ticket_text(target));
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto incoming = wait_for<quic::Incoming>([&](auto done) { server->async_accept(done); });
    ASSERT_EQ(incoming.kind, quic::Incoming::Kind::connection) << incoming.error;

    // Far beyond the stream's window, so the write waits for a reader that never comes.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto written = promise->get_future();
    a->write(opened->id, std::string(16u << 20, 'w'), [promise](Result<void> r) { promise->set_value(std::move(r)); });
    ASSERT_EQ(written.wait_for(500ms), std::future_status::timeout) << "the write did not wait";

    ASSERT_TRUE(a->close(opened->id));
    EXPECT_EQ(written.wait_for(0s), std::future_status::timeout) << "the close cut the write before the linger";
    EXPECT_EQ(write(*a, opened->id, "later").error(), "Zelk stream is closed");
    auto cut = await(written);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "Zelk send stream is closed");
    auto closed = wait_for<quic::CloseInfo>([&](auto done) { incoming.connection->async_wait_closed(done); });
    EXPECT_TRUE(closed.application);
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(closed.reason, "done");
    server->close();
}

TEST_F(NodeTest, ClosingAnAcceptedStreamLeavesItsConnectionOpen) {
    b = bind('b');
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto connection = raw_dial(*b);
    ASSERT_TRUE(connection);
    auto stream = open(*connection);
    ASSERT_TRUE(send(*stream.send, wire::head(0)));
    auto in = accept(*b);
    ASSERT_TRUE(in.ok() && *in);
    ASSERT_TRUE(b->close((*in)->id));
    EXPECT_EQ(b->close((*in)->id).ok(), true);  // twice is no error
    EXPECT_EQ(b->close("i99").ok(), true);      // nor is an id never issued
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(connection->closed());
    // The same connection's next stream still reaches an accept.
    auto next = open(*connection);
    ASSERT_TRUE(send(*next.send, wire::head(0)));
    auto again = accept(*b);
    ASSERT_TRUE(again.ok() && *again);
    EXPECT_EQ((*again)->id, "i2");
}

TEST_F(NodeTest, BindLogsAndTheOnlineWait) {
    testing_support::LogCapture log({"tolvo_zelk"});
    auto started = std::chrono::steady_clock::now();
    // mDNS asked where no interface serves it (this test runs in the host's network, where it must not multicast).
    auto options = loopback();
    options.mdns.only = {"tolvo-none"};
    a = bind('a', false, true, options);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    auto text = log.text();
    EXPECT_NE(text.find("zelk: DNS-SD browsing is not available: "), std::string::npos) << text;
    EXPECT_NE(text.find("zelk: mDNS is not available: "), std::string::npos) << text;
    EXPECT_NE(text.find("zelk: no home relay within 1 s, continuing (LAN only for now)"), std::string::npos) << text;
    EXPECT_NE(text.find("zelk: bound " + id_text(a->endpoint_id()) + " (mdns: false, sockets: [127.0.0.1:"),
              std::string::npos)
        << text;
    EXPECT_FALSE(a->mdns());
    ASSERT_TRUE(a->port());
    EXPECT_EQ(a->status()["boundSockets"][0], "127.0.0.1:" + std::to_string(*a->port()));
    EXPECT_EQ(read_ticket(*a->ticket())->id, a->endpoint_id());
    EXPECT_TRUE(a->bound_with(SecretKey(std::string(32, 'a'))));
    EXPECT_FALSE(a->bound_with(SecretKey(std::string(32, 'b'))));
}

// The zelk-relay program on 127.0.0.1 (or `host`, ::1 for one) with a certificate for both loopback addresses; the
// nodes trust it through `ca_file`.
class RelayProgram {
public:
    explicit RelayProgram(std::string on = "127.0.0.1") : host(std::move(on)) {
        EXPECT_TRUE(identity.write_pem(ca_file) && identity.write_key_pem(key_file));
        start();
    }
    ~RelayProgram() { stop(); }

    // Starts it on `port` (0: one the kernel picks) and waits until it listens.
    void start(std::uint16_t at = 0) {
        auto ready = folder.path() / "ready";
        std::filesystem::remove(ready);
        port = 0;
        std::string listen = bracketed() + ":" + std::to_string(at);
        std::vector<std::string> args = {ZELK_RELAY_PROGRAM, "--listen",       listen,
                                         "--cert",           ca_file.string(), "--key",
                                         key_file.string(),  "--ready-file",   ready.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 500 && port == 0; ++i) {
            std::this_thread::sleep_for(20ms);
            std::ifstream in(ready);
            unsigned p = 0;
            if (in >> p) port = static_cast<std::uint16_t>(p);
        }
        ASSERT_NE(port, 0) << "the relay did not start";
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
    }
    std::string url() const { return "https://" + bracketed() + ":" + std::to_string(port) + "/"; }
    std::string bracketed() const { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

    std::string host;
    testing_support::TempFolder folder{"zelk-relay-test"};
    testing_support::TlsIdentity identity{"IP:127.0.0.1,IP:::1"};
    std::filesystem::path ca_file = folder.path() / "cert.pem";
    std::filesystem::path key_file = folder.path() / "key.pem";
    pid_t pid = 0;
    std::uint16_t port = 0;
};

// A URL where no relay answers: a port that was free a moment ago.
std::string dead_relay() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
}

class RelayTest : public NodeTest {
public:
    NodeOptions relayed(std::vector<std::string> relays, std::chrono::milliseconds wait = 20s) {
        auto o = loopback();
        o.relays = std::move(relays);
        o.extra_ca_file = relay.ca_file;
        o.online_wait = wait;
        // No direct datagram gets in: every packet of a connection goes over the relay.
        o.quic.inbound_filter = [](quic::Datagram) { return std::vector<quic::Datagram>(); };
        return o;
    }
    // `to` listens, `from` dials its ticket and writes `hello`, which `to` accepts and reads: the two streams' ids.
    static std::optional<std::pair<std::string, std::string>> stream_by_ticket(Node& from, Node& to,
                                                                               const std::string& hello) {
        EXPECT_TRUE(to.listen("dremmodb/sync-v5"));
        auto opened = connect(from, *to.ticket());
        EXPECT_TRUE(opened.ok()) << opened.error();
        if (!opened || !write(from, opened->id, hello)) return std::nullopt;
        auto accepted = accept(to);
        if (!accepted.ok() || !*accepted) return std::nullopt;
        EXPECT_EQ(read(to, (*accepted)->id).value(), hello);
        return std::pair{opened->id, (*accepted)->id};
    }
    RelayProgram relay;
};

TEST_F(RelayTest, ConnectByTicketOverTheRelayOnly) {
    testing_support::LogCapture log({"tolvo_zelk"});
    a = bind('a', false, false, relayed({relay.url()}));
    b = bind('b', false, false, relayed({relay.url()}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status()["homeRelay"], relay.url());
    auto ticket = read_ticket(*b->ticket());
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->relay, relay.url());

    auto ids = stream_by_ticket(*a, *b, "hello");
    ASSERT_TRUE(ids);
    round_trips(*a, ids->first, *b, ids->second, {0, 1, 70000, 3u << 20});

    for (auto [node, id] : {std::pair{a, ids->first}, std::pair{b, ids->second}}) {
        auto info = node->info(id).value();
        EXPECT_EQ(info["selected"]["kind"], "relay");
        EXPECT_EQ(info["selected"]["addr"], relay.url());
        EXPECT_EQ(info["direct"], false);
        EXPECT_EQ(info["everDirect"], false);
    }
    auto text = log.text();
    EXPECT_NE(text.find("zelk: connected to " + short_id(b->endpoint_id()) + " via relay " + relay.url()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("zelk: inbound connection from " + short_id(a->endpoint_id()) + " via relay " + relay.url()),
              std::string::npos)
        << text;
}

TEST_F(RelayTest, OneLiveRelayOfFourIsHome) {
    testing_support::LogCapture log({"tolvo_zelk"});
    auto live = relay.url();
    a = bind('a', false, false, relayed({dead_relay(), dead_relay(), live, dead_relay()}));
    ASSERT_TRUE(a);
    EXPECT_EQ(log.text().find("no home relay"), std::string::npos) << log.text();
    EXPECT_EQ(a->status()["homeRelay"], live);
    EXPECT_EQ(read_ticket(*a->ticket())->relay, live);
}

TEST_F(RelayTest, AllRelaysDeadAndAHomeThatComesBack) {
    testing_support::LogCapture log({"tolvo_zelk"});
    auto port = relay.port;
    relay.stop();
    auto options = relayed({dead_relay(), relay.url()}, 300ms);
    options.quic.relay.backoff_max = 500ms;
    a = bind('a', false, false, options);
    ASSERT_TRUE(a);
    EXPECT_NE(log.text().find("zelk: no home relay within 0 s, continuing (LAN only for now)"), std::string::npos)
        << log.text();
    EXPECT_TRUE(a->status()["homeRelay"].is_null());
    EXPECT_FALSE(read_ticket(*a->ticket())->relay);

    // The relay comes back on its port: the reconnect finds it and it becomes home.
    relay.start(port);
    for (int i = 0; i < 200 && a->status()["homeRelay"].is_null(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(a->status()["homeRelay"], relay.url());
    // And it goes with its link.
    relay.stop();
    for (int i = 0; i < 200 && !a->status()["homeRelay"].is_null(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(a->status()["homeRelay"].is_null());
    EXPECT_FALSE(read_ticket(*a->ticket())->relay);
}

TEST_F(RelayTest, TheTicketsRelayIsJoinedForTheDial) {
    b = bind('b', false, false, relayed({relay.url()}));
    a = bind('a', false, false, relayed({}, 100ms));  // a node of no relay of its own
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->status()["homeRelay"].is_null());
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto opened = connect(*a, *b->ticket());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(a->info(opened->id).value()["selected"]["addr"], relay.url());
    // Joined for a dial, not home: the node's own address still names no relay.
    EXPECT_TRUE(a->status()["homeRelay"].is_null());
    EXPECT_FALSE(read_ticket(*a->ticket())->relay);
}

TEST_F(RelayTest, ARelayWhoseCertificateDoesNotNameItsHostIsRefused) {
    testing_support::LogCapture log({"tolvo_zelk"});
    // The certificate names 127.0.0.1 only.
    a = bind('a', false, false, relayed({"https://localhost:" + std::to_string(relay.port) + "/"}, 1500ms));
    ASSERT_TRUE(a);
    EXPECT_NE(log.text().find("no home relay within 1 s"), std::string::npos) << log.text();
    EXPECT_TRUE(a->status()["homeRelay"].is_null());
}

TEST_F(RelayTest, ARelayOnIpv6Loopback) {
    RelayProgram v6("::1");
    auto options = relayed({v6.url()});
    options.extra_ca_file = v6.ca_file;
    a = bind('a', false, false, options);
    b = bind('b', false, false, options);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status()["homeRelay"], v6.url());
    EXPECT_EQ(read_ticket(*b->ticket())->relay, v6.url());
    auto ids = stream_by_ticket(*a, *b, "over ::1");
    ASSERT_TRUE(ids);
    round_trips(*a, ids->first, *b, ids->second, {1, 70000});
    EXPECT_EQ(a->info(ids->first).value()["selected"]["addr"], v6.url());
}

template <class Test>
bool eventually(Test test, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (test()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return test();
}

TEST_F(RelayTest, ALoginOfTheSameIdElsewhereTakesTheLinkUntilItGoes) {
    testing_support::LogCapture log({"tolvo_zelk"});
    auto options = relayed({relay.url()});
    a = bind('a', false, false, options);
    b = bind('b', false, false, options);
    ASSERT_TRUE(a && b);
    // A second node of a's key logs in at the same relay, which gives the id to the newer login and ends a's link.
    auto twin = bind('a', false, false, options);
    ASSERT_TRUE(twin);
    EXPECT_TRUE(eventually([&] { return log.text().find("the relay said: logged in elsewhere") != std::string::npos; }))
        << log.text();
    wait_for<bool>([&](auto done) { twin->retire([done] { done(true); }); });
    twin.reset();
    // With the twin gone, a logs in again and is reached over the relay.
    ASSERT_TRUE(eventually([&] { return a->status()["homeRelay"] == relay.url(); }));
    auto ids = stream_by_ticket(*b, *a, "after the twin");
    ASSERT_TRUE(ids);
    EXPECT_EQ(b->info(ids->first).value()["selected"]["kind"], "relay");
}

// Waits until the stream's selected path is of `kind`.
bool selected_becomes(Node& node, const std::string& id, const std::string& kind) {
    for (int i = 0; i < 400; ++i) {
        if (node.info(id).value()["selected"]["kind"] == kind) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

TEST_F(RelayTest, RelayedToDirectAndBack) {
    testing_support::LogCapture log({"tolvo_zelk"});
    auto blocked = std::make_shared<std::atomic<bool>>(true);
    auto options = relayed({relay.url()});
    options.quic.probe_interval = 100ms;
    options.quic.direct_silence = 1s;
    // Direct datagrams (QUIC and probes alike) are dropped while `blocked`, as a firewall between the two would.
    options.quic.inbound_filter = [blocked](quic::Datagram d) {
        if (blocked->load()) return std::vector<quic::Datagram>();
        return std::vector<quic::Datagram>{std::move(d)};
    };
    a = bind('a', false, false, options);
    b = bind('b', false, false, options);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->listen("dremmodb/sync-v5"));
    auto opened = connect(*a, *b->ticket());
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(write(*a, opened->id, "on the relay"));
    auto accepted = accept(*b);
    ASSERT_TRUE(accepted.ok() && *accepted);
    auto a_id = opened->id, b_id = (*accepted)->id;
    EXPECT_EQ(read(*b, b_id).value(), "on the relay");
    EXPECT_EQ(a->info(a_id).value()["selected"]["kind"], "relay");

    blocked->store(false);
    ASSERT_TRUE(selected_becomes(*a, a_id, "direct"));
    ASSERT_TRUE(selected_becomes(*b, b_id, "direct"));
    round_trips(*a, a_id, *b, b_id, {1, 70000});
    for (auto [node, id] : {std::pair{a, a_id}, std::pair{b, b_id}}) {
        auto info = node->info(id).value();
        EXPECT_EQ(info["direct"], true);
        EXPECT_EQ(info["everDirect"], true);
        // The relay path stays listed beside the direct one.
        ASSERT_EQ(info["paths"].size(), 2u) << info.dump();
        EXPECT_EQ(info["paths"][0]["kind"], "relay");
        EXPECT_EQ(info["paths"][0]["selected"], false);
        EXPECT_EQ(info["paths"][1]["kind"], "direct");
    }
    auto text = log.text();
    EXPECT_NE(text.find("zelk: outgoing connection to " + short_id(b->endpoint_id()) + " now via direct 127.0.0.1:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("zelk: inbound connection from " + short_id(a->endpoint_id()) + " now via direct 127.0.0.1:"),
              std::string::npos)
        << text;

    blocked->store(true);
    ASSERT_TRUE(selected_becomes(*a, a_id, "relay"));
    round_trips(*a, a_id, *b, b_id, {1, 70000});
    EXPECT_TRUE(selected_becomes(*b, b_id, "relay"));
    for (auto [node, id] : {std::pair{a, a_id}, std::pair{b, b_id}}) {
        auto info = node->info(id).value();
        EXPECT_EQ(info["direct"], false);
        EXPECT_EQ(info["everDirect"], true);
    }
    EXPECT_NE(
        log.text().find("zelk: outgoing connection to " + short_id(b->endpoint_id()) + " now via relay " + relay.url()),
        std::string::npos)
        << log.text();
}

}  // namespace
}  // namespace zelk
