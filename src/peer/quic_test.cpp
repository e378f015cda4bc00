// quic_test.cpp — the QUIC endpoint on loopback: identities, ALPN, transfers, flow control, caps, faults.
//
// Each test binds endpoints on 127.0.0.1 and drives them with plain callbacks (which run on the endpoint
// threads) turned into futures, so the test body waits with a deadline and never on an endpoint thread.
#include "peer/quic.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace zelk::quic {
namespace {

using namespace std::chrono_literals;

Key key_of(std::uint8_t fill) {
    Key k;
    k.fill(fill);
    return k;
}

Options loopback() {
    Options o;
    o.bind = {Address(asio::ip::make_address("127.0.0.1"), 0)};
    return o;
}

// Loopback, granting a peer `window` bytes a stream.
Options windowed(std::uint64_t window) {
    Options o = loopback();
    o.stream_window = window;
    return o;
}

template <class T>
T await(std::future<T>& f, std::chrono::seconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return f.get();
}

// Two endpoints, the server listening on `alpn`.
struct Pair {
    std::shared_ptr<Endpoint> server, client;
    explicit Pair(Options so = loopback(), Options co = loopback()) {
        server = Endpoint::bind(key_of(1), std::move(so)).value();
        client = Endpoint::bind(key_of(2), std::move(co)).value();
        server->set_alpns({"test/1"});
    }
    Address at() const { return server->bound_sockets().at(0); }

    Result<std::shared_ptr<Connection>> dial(std::string alpn = "test/1", std::optional<Key> id = std::nullopt) {
        std::promise<Result<std::shared_ptr<Connection>>> p;
        auto f = p.get_future();
        client->async_dial(id.value_or(server->id()), {at()}, alpn,
                           [&p](Result<std::shared_ptr<Connection>> r) { p.set_value(std::move(r)); });
        return await(f);
    }
    Incoming accept() {
        std::promise<Incoming> p;
        auto f = p.get_future();
        server->async_accept([&p](Incoming in) { p.set_value(std::move(in)); });
        return await(f);
    }
};

Result<BiStream> open(Connection& c) {
    std::promise<Result<BiStream>> p;
    auto f = p.get_future();
    c.async_open_bi([&p](Result<BiStream> r) { p.set_value(std::move(r)); });
    return await(f);
}

Result<BiStream> take(Connection& c) {
    std::promise<Result<BiStream>> p;
    auto f = p.get_future();
    c.async_accept_bi([&p](Result<BiStream> r) { p.set_value(std::move(r)); });
    return await(f);
}

Result<void> write(SendStream& s, const Bytes& b) {
    std::promise<Result<void>> p;
    auto f = p.get_future();
    s.async_write(b, [&p](Result<void> r) { p.set_value(std::move(r)); });
    return await(f);
}

// Reads to the end of the stream.
Result<Bytes> read_all(RecvStream& s) {
    Bytes out, buf(65536);
    for (;;) {
        std::promise<Result<std::size_t>> p;
        auto f = p.get_future();
        s.async_read_some(buf, [&p](Result<std::size_t> r) { p.set_value(std::move(r)); });
        auto r = await(f);
        if (!r) return common::fail(r.error());
        if (*r == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + *r);
    }
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
    return b;
}

TEST(QuicEndpoint, HandshakeNamesBothSidesAndTheAlpn) {
    Pair p;
    auto c = p.dial();
    ASSERT_TRUE(c) << c.error();
    auto in = p.accept();
    ASSERT_EQ(in.kind, Incoming::Kind::connection) << in.error;
    EXPECT_EQ((*c)->remote_id(), p.server->id());
    EXPECT_EQ(in.connection->remote_id(), p.client->id());
    EXPECT_EQ(in.connection->alpn(), "test/1");
    EXPECT_TRUE((*c)->outgoing());
    EXPECT_FALSE(in.connection->outgoing());
    auto paths = (*c)->paths();
    ASSERT_EQ(paths.paths.size(), 1u);
    EXPECT_EQ(paths.selected, paths.paths[0].id);
    EXPECT_EQ(paths.paths[0].remote, p.at());
    EXPECT_EQ(paths.paths[0].local.address(), asio::ip::make_address("127.0.0.1"));
}

// A stream up and a stream down of `size` bytes each on a new stream pair; byte-exact both ways.
void round_trip(Connection& client, Connection& server, std::size_t size) {
    auto out = open(client);
    ASSERT_TRUE(out) << out.error();
    Bytes up = pattern(size, 3), down = pattern(size, 4);
    std::jthread writer([&] {
        EXPECT_TRUE(write(*out->send, up));
        EXPECT_TRUE(out->send->finish());
    });
    auto back = take(server);
    ASSERT_TRUE(back) << back.error();
    auto got = read_all(*back->recv);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == up);
    std::jthread replier([&] {
        EXPECT_TRUE(write(*back->send, down));
        EXPECT_TRUE(back->send->finish());
    });
    auto reply = read_all(*out->recv);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(*reply == down);
}

struct Connected {
    Pair p;
    std::shared_ptr<Connection> client, server;
    explicit Connected(Options so = loopback(), Options co = loopback()) : p(std::move(so), std::move(co)) {
        auto c = p.dial();
        EXPECT_TRUE(c) << c.error();
        if (c) client = *c;
        auto in = p.accept();
        EXPECT_EQ(in.kind, Incoming::Kind::connection) << in.error;
        server = in.connection;
    }
};

// Each size both ways on streams of one connection, byte for byte.
TEST(QuicEndpoint, TransfersArriveByteExactBothWays) {
    Connected k;
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{4} << 20, std::size_t{32} << 20}) {
        SCOPED_TRACE(size);
        round_trip(*k.client, *k.server, size);
    }
}

// The stream reaches the accepting side with its first frame: a write that comes before any accept arrives.
TEST(QuicEndpoint, FirstWriteBeforeTheAcceptArrives) {
    Connected k;
    auto out = open(*k.client);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(write(*out->send, pattern(10, 1)));
    ASSERT_TRUE(out->send->finish());
    auto back = take(*k.server);
    ASSERT_TRUE(back) << back.error();
    auto got = read_all(*back->recv);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == pattern(10, 1));
}

TEST(QuicEndpoint, IdentityAndAlpnRefusals) {
    Pair p;
    p.server->set_alpns({"test/1", "test/2"});
    // The dialer checks the server's key against the id it dialed.
    auto wrong = p.dial("test/1", public_key(key_of(9)));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("not the dialed id"), std::string::npos) << wrong.error();
    auto failed = p.accept();
    EXPECT_EQ(failed.kind, Incoming::Kind::failed);

    // An ALPN the server does not list is refused in TLS with no_application_protocol.
    auto unlisted = p.dial("test/3");
    ASSERT_FALSE(unlisted);
    EXPECT_NE(unlisted.error().find("TLS alert 120"), std::string::npos) << unlisted.error();
    EXPECT_EQ(p.accept().kind, Incoming::Kind::failed);

    // The list is read for each new session.
    auto second = p.dial("test/2");
    ASSERT_TRUE(second) << second.error();
    auto in = p.accept();
    ASSERT_EQ(in.kind, Incoming::Kind::connection);
    EXPECT_EQ(in.connection->alpn(), "test/2");
    p.server->set_alpns({"test/1"});
    EXPECT_FALSE(p.dial("test/2"));
}

TEST(QuicEndpoint, ListenerRequiresAClientKey) {
    Options keyless = loopback();
    keyless.dial_without_key = true;
    Pair p(loopback(), keyless);
    auto c = p.dial();
    std::string client_side = c ? "connected" : c.error();
    if (c) {
        // TLS 1.3 lets the client finish before the server judges its (empty) certificate: then the refusal comes
        // as the connection's close.
        std::promise<CloseInfo> closed;
        auto f = closed.get_future();
        (*c)->async_wait_closed([&](CloseInfo i) { closed.set_value(i); });
        client_side = await(f).text;
    }
    auto in = p.accept();
    EXPECT_EQ(in.kind, Incoming::Kind::failed);
    EXPECT_NE(in.error.find("TLS alert 116"), std::string::npos) << in.error;  // certificate_required
    EXPECT_NE(client_side.find("TLS alert 116"), std::string::npos) << client_side;
}

TEST(QuicEndpoint, CloseReachesThePeerWithCodeAndReason) {
    Connected k;
    k.server->close(1, "not listening");
    std::promise<CloseInfo> closed;
    auto f = closed.get_future();
    k.client->async_wait_closed([&](CloseInfo i) { closed.set_value(i); });
    auto info = await(f);
    EXPECT_TRUE(info.by_peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "not listening");
    // Waits of a closed connection fail with its text.
    auto s = open(*k.client);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "closed by peer: 1 not listening");
}

// Reads of the given sizes in turn, each started from the completion of the one before (on the endpoint thread, as
// the node's framing reads), to the end of the stream.
struct ChainedReads {
    ChainedReads(RecvStream& r, std::vector<std::size_t> s)
        : recv(r), sizes(std::move(s)), buf(*std::max_element(sizes.begin(), sizes.end())) {}
    RecvStream& recv;
    std::vector<std::size_t> sizes;
    Bytes got, buf;
    std::size_t turn = 0;
    std::promise<Result<void>> done;

    Result<void> run() {
        auto f = done.get_future();
        next();
        return await(f);
    }
    void next() {
        std::span<std::uint8_t> into(buf.data(), sizes[turn++ % sizes.size()]);
        recv.async_read_some(into, [this](Result<std::size_t> n) {
            if (!n) return done.set_value(common::fail(n.error()));
            if (*n == 0) return done.set_value({});
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
            next();
        });
    }
};

// Chained reads from one byte up split packets at every offset; the window must move by exactly what each took.
TEST(QuicEndpoint, ChainedReadsTakeEveryByteInOrder) {
    Connected k(windowed(64 * 1024));
    auto out = open(*k.client);
    ASSERT_TRUE(out);
    Bytes sent = pattern(4 << 20, 6);
    std::jthread writer([&] {
        EXPECT_TRUE(write(*out->send, sent));
        EXPECT_TRUE(out->send->finish());
    });
    auto back = take(*k.server);
    ASSERT_TRUE(back);
    ChainedReads chain{*back->recv, {1, 4, 3, 1000, 1452, 65536, 7, 70000}};
    auto r = chain.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(chain.got.size(), sent.size());
    EXPECT_TRUE(chain.got == sent);
}

// One-byte chained reads of bytes that all wait in the stream already: each is answered at once, and their
// completions must not nest without bound (a quarter million frames would overflow the stack).
TEST(QuicEndpoint, ChainedReadsOfBufferedBytesStayOffTheStack) {
    Connected k;
    auto out = open(*k.client);
    ASSERT_TRUE(out);
    Bytes sent = pattern(256 * 1024, 9);
    ASSERT_TRUE(write(*out->send, sent));
    ASSERT_TRUE(out->send->finish());
    auto back = take(*k.server);
    ASSERT_TRUE(back);
    std::this_thread::sleep_for(200ms);  // the rest of the bytes arrive and wait
    ChainedReads chain{*back->recv, {1}};
    auto r = chain.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(chain.got == sent);
}

// Against a reader that reads nothing, a write completes while at most its last 256 KiB wait to go into packets,
// and not before; a further write waits in turn.
TEST(QuicEndpoint, WriteCompletesWithinItsLastStretchUnsent) {
    Connected k(windowed(64 * 1024));
    auto out = open(*k.client);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write(*out->send, pattern(200 * 1024, 7)));  // at most the window's 64 KiB in packets
    std::promise<Result<void>> wrote;
    auto wf = wrote.get_future();
    out->send->async_write(pattern(200 * 1024, 8), [&](Result<void> r) { wrote.set_value(std::move(r)); });
    EXPECT_EQ(wf.wait_for(300ms), std::future_status::timeout) << "the write went past its last stretch";
    auto back = take(*k.server);
    ASSERT_TRUE(back);
    ASSERT_TRUE(out->send->finish());
    auto got = read_all(*back->recv);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(await(wf));
    EXPECT_EQ(got->size(), 400u * 1024);
}

// A reader that does not read stops the writer at the stream window; reading lets it go on.
TEST(QuicEndpoint, UnreadStreamHoldsTheWriterAtTheWindow) {
    Options so = windowed(256 * 1024);
    Connected k(so);
    auto out = open(*k.client);
    ASSERT_TRUE(out);
    Bytes big = pattern(4 * so.stream_window, 5);
    std::promise<Result<void>> wrote;
    auto wf = wrote.get_future();
    out->send->async_write(big, [&](Result<void> r) { wrote.set_value(std::move(r)); });
    auto back = take(*k.server);
    ASSERT_TRUE(back);
    EXPECT_EQ(wf.wait_for(300ms), std::future_status::timeout) << "the write went past the unread window";
    ASSERT_TRUE(out->send->finish());
    auto got = read_all(*back->recv);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(await(wf));
    EXPECT_TRUE(*got == big);
}

// A peer's stream limit holds a further open until one of its streams has ended on both sides.
TEST(QuicEndpoint, OpenWaitsForThePeersStreamLimit) {
    Options so = loopback();
    so.max_streams = 2;
    Connected k(so);
    auto a = open(*k.client), b = open(*k.client);
    ASSERT_TRUE(a && b);
    std::promise<Result<BiStream>> third;
    auto tf = third.get_future();
    k.client->async_open_bi([&](Result<BiStream> r) { third.set_value(std::move(r)); });
    EXPECT_EQ(tf.wait_for(200ms), std::future_status::timeout);
    // Ending the first stream both ways frees its place.
    ASSERT_TRUE(write(*a->send, pattern(1, 0)));
    ASSERT_TRUE(a->send->finish());
    auto peer = take(*k.server);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(read_all(*peer->recv));
    ASSERT_TRUE(peer->send->finish());
    ASSERT_TRUE(read_all(*a->recv));
    EXPECT_TRUE(await(tf));
}

// finish, then the wait for the peer's acknowledgement: what a lingering close rests on.
TEST(QuicEndpoint, StoppedWaitEndsOnAcknowledgementOrStopSending) {
    Connected k;
    auto out = open(*k.client);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write(*out->send, pattern(1000, 7)));
    ASSERT_TRUE(out->send->finish());
    EXPECT_FALSE(out->send->finish());  // once only
    std::promise<void> acked;
    auto af = acked.get_future();
    out->send->async_stopped([&] { acked.set_value(); });
    EXPECT_EQ(af.wait_for(5s), std::future_status::ready) << "the end was never acknowledged";
    auto first = take(*k.server);
    ASSERT_TRUE(first);

    // A peer that drops its receive half unread makes the writer's writes fail, and ends the wait.
    auto second = open(*k.client);
    ASSERT_TRUE(second);
    ASSERT_TRUE(write(*second->send, pattern(10, 1)));
    auto peer = take(*k.server);
    ASSERT_TRUE(peer);
    peer->recv.reset();
    Result<void> late;
    for (int i = 0; i < 10000 && late; i++) late = write(*second->send, pattern(1000, 1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "stream stopped by peer");
    std::promise<void> stopped;
    auto sf = stopped.get_future();
    second->send->async_stopped([&] { stopped.set_value(); });
    EXPECT_EQ(sf.wait_for(5s), std::future_status::ready);
    // The dropping side's own send half is untouched.
    EXPECT_TRUE(write(*peer->send, pattern(10, 2)));
}

// A reset reaches the reader of the other side with its code.
TEST(QuicEndpoint, ResetReachesTheReader) {
    Connected k;
    auto out = open(*k.client);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write(*out->send, pattern(10, 1)));
    auto peer = take(*k.server);
    ASSERT_TRUE(peer);
    out->send->reset(7);
    auto r = read_all(*peer->recv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stream reset by peer (code 7)");
}

// Dropping the last handle of a connection closes it with code 0; closing the endpoint ends accept and dial.
TEST(QuicEndpoint, DroppedHandleAndClosedEndpointEndEverything) {
    Connected k;
    std::promise<CloseInfo> closed;
    auto cf = closed.get_future();
    k.server->async_wait_closed([&](CloseInfo i) { closed.set_value(i); });
    k.client.reset();
    auto info = await(cf);
    EXPECT_TRUE(info.by_peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);

    std::promise<Incoming> pending;
    auto pf = pending.get_future();
    k.p.server->async_accept([&](Incoming in) { pending.set_value(std::move(in)); });
    k.p.server->close();
    EXPECT_EQ(await(pf).kind, Incoming::Kind::closed);
    EXPECT_EQ(k.p.accept().kind, Incoming::Kind::closed);
    k.p.client->close();
    auto late = k.p.dial();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "endpoint closed");
}

TEST(QuicEndpoint, DialTriesAddressesInTurnAndTheVerifiedOneWins) {
    Pair p;
    // Nothing answers on the first address (a port of a closed socket); the second is the server.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    Address dead(asio::ip::make_address("127.0.0.1"), ntohs(sin.sin_port));
    std::promise<Result<std::shared_ptr<Connection>>> done;
    auto f = done.get_future();
    p.client->async_dial(p.server->id(), {dead, p.at()}, "test/1",
                         [&](Result<std::shared_ptr<Connection>> r) { done.set_value(std::move(r)); });
    auto c = await(f);
    ::close(fd);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ((*c)->paths().paths.at(0).remote, p.at());

    std::promise<Result<std::shared_ptr<Connection>>> none;
    auto nf = none.get_future();
    p.client->async_dial(p.server->id(), {}, "test/1",
                         [&](Result<std::shared_ptr<Connection>> r) { none.set_value(std::move(r)); });
    auto empty = await(nf);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "no address to dial");
}

// A quiet connection stays open past the idle time-out, since both sides ping; a silent peer times out.
TEST(QuicEndpoint, QuietConnectionLivesSilentPeerTimesOut) {
    Options so = loopback(), co = loopback();
    so.idle_timeout = co.idle_timeout = 600ms;
    Connected k(so, co);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(k.client->closed());
    round_trip(*k.client, *k.server, 10);

    // From now on the client hears nothing.
    Options deaf = loopback();
    deaf.idle_timeout = 600ms;
    auto silent = std::make_shared<std::atomic<bool>>(false);
    deaf.inbound_filter = [silent](Datagram d) {
        return *silent ? std::vector<Datagram>{} : std::vector<Datagram>{std::move(d)};
    };
    Connected q(so, deaf);
    *silent = true;
    std::promise<CloseInfo> closed;
    auto f = closed.get_future();
    q.client->async_wait_closed([&](CloseInfo i) { closed.set_value(i); });
    EXPECT_EQ(await(f).text, "idle timeout");
}

TEST(QuicEndpoint, DefaultBindHasBothFamiliesAndListsLoopbackLast) {
    auto ep = Endpoint::bind(key_of(4)).value();
    auto bound = ep->bound_sockets();
    ASSERT_FALSE(bound.empty());
    for (auto& a : bound) EXPECT_NE(a.port(), 0);
    EXPECT_TRUE(bound[0].address().is_v4());
    auto direct = ep->direct_addresses();
    ASSERT_FALSE(direct.empty());
    bool seen_loopback = false;
    for (auto& a : direct) {
        if (a.address().is_loopback())
            seen_loopback = true;
        else
            EXPECT_FALSE(seen_loopback) << a << " after a loopback address";
        EXPECT_EQ(a.port(), (a.address().is_v4() ? bound[0] : bound.back()).port());
    }
    EXPECT_TRUE(seen_loopback);
    // A peer reaches the endpoint at its IPv6 loopback too, when the machine has one.
    if (bound.size() == 2) {
        auto other = Endpoint::bind(key_of(5)).value();
        other->set_alpns({"test/1"});
        std::promise<Result<std::shared_ptr<Connection>>> p;
        auto f = p.get_future();
        ep->async_dial(other->id(), {Address(asio::ip::make_address("::1"), other->bound_sockets().back().port())},
                       "test/1", [&](Result<std::shared_ptr<Connection>> r) { p.set_value(std::move(r)); });
        auto c = await(f);
        ASSERT_TRUE(c) << c.error();
        EXPECT_TRUE((*c)->paths().paths.at(0).local.address().is_v6());
    }
}

// Either cap refuses a further dialer at once, and the endpoint goes on serving those it has.
TEST(QuicEndpoint, CapsRefuseFurtherConnections) {
    struct Case {
        const char* name;
        std::size_t handshakes, connections;
        bool first_completes;
    };
    for (auto [name, handshakes, connections, first_completes] :
         {Case{"handshakes", 1, 8, false}, Case{"connections", 8, 1, true}}) {
        SCOPED_TRACE(name);
        Options so = loopback();
        so.max_handshakes = handshakes;
        so.max_connections = connections;
        Options stalled = loopback();
        if (!first_completes) {
            // This client never hears the server, so its handshake stays under way there.
            stalled.inbound_filter = [](Datagram) { return std::vector<Datagram>{}; };
            stalled.handshake_timeout = 3s;
        }
        Pair p(so, stalled);
        std::promise<Result<std::shared_ptr<Connection>>> first;
        auto ff = first.get_future();
        p.client->async_dial(p.server->id(), {p.at()}, "test/1",
                             [&](Result<std::shared_ptr<Connection>> r) { first.set_value(std::move(r)); });
        if (first_completes) {
            ASSERT_TRUE(await(ff));
            ASSERT_EQ(p.accept().kind, Incoming::Kind::connection);
        } else {
            for (int i = 0; i < 200 && p.server->handshakes() == 0; i++) std::this_thread::sleep_for(10ms);
            ASSERT_EQ(p.server->handshakes(), 1u);
        }
        auto other = Endpoint::bind(key_of(3), loopback()).value();
        std::promise<Result<std::shared_ptr<Connection>>> second;
        auto sf = second.get_future();
        other->async_dial(p.server->id(), {p.at()}, "test/1",
                          [&](Result<std::shared_ptr<Connection>> r) { second.set_value(std::move(r)); });
        auto refused = await(sf);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "refused by peer: too many connections");
        if (!first_completes) {
            EXPECT_FALSE(await(ff));
        }
    }
}

// Datagrams that are not QUIC, and damaged copies of real ones, leave the connection alone.
TEST(QuicEndpoint, GarbageDisturbsNoConnection) {
    Options so = loopback();
    std::atomic<int> seen{0};
    so.inbound_filter = [&](Datagram d) {
        std::vector<Datagram> out{d};
        if (seen++ % 7 == 0 && d.bytes.size() > 30) {
            Datagram bad = d;
            for (std::size_t i = 20; i < bad.bytes.size(); i += 13) bad.bytes[i] ^= 0x5a;
            out.push_back(bad);
        }
        return out;
    };
    Connected k(so);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    Address at = k.p.at();
    for (std::size_t len : {0, 1, 5, 21, 1200, 1500}) {
        Bytes junk(len + 1);
        randombytes_buf(junk.data(), junk.size());
        junk[0] |= 0xc0;  // a long header, so the Initial path reads it too
        ::sendto(fd, junk.data(), len, 0, at.data(), at.size());
        // The same straight into the endpoint, which also sees the empty datagram the kernel does not deliver.
        k.p.server->receive_for_tests(
            Datagram{Bytes(junk.begin(), junk.begin() + len), k.client->paths().paths[0].local});
    }
    ::close(fd);
    round_trip(*k.client, *k.server, 1 << 20);
    EXPECT_FALSE(k.client->closed());
    EXPECT_EQ(k.p.server->connections(), 1u);
}

// The inbound filter holds every fifth datagram back until two more have passed.
TEST(QuicEndpoint, ReorderedDatagramsStillDeliverInOrder) {
    auto reorder = [] {
        auto held = std::make_shared<std::deque<Datagram>>();
        auto count = std::make_shared<int>(0);
        return [held, count](Datagram d) {
            std::vector<Datagram> out;
            if (++*count % 5 == 0) {
                held->push_back(std::move(d));
            } else {
                out.push_back(std::move(d));
                if (*count % 5 == 2 && !held->empty()) {
                    out.push_back(std::move(held->front()));
                    held->pop_front();
                }
            }
            return out;
        };
    };
    Options so = loopback(), co = loopback();
    so.inbound_filter = reorder();
    co.inbound_filter = reorder();
    Connected k(so, co);
    round_trip(*k.client, *k.server, 4 << 20);
}

// The client moves to a new port with a new connection id mid-connection; the server follows by the id.
TEST(QuicEndpoint, PeerThatChangesItsConnectionId) {
    Connected k;
    round_trip(*k.client, *k.server, 64 * 1024);
    auto before = k.server->paths();
    std::promise<std::optional<Path>> event;
    auto ef = event.get_future();
    k.server->async_path_event([&](std::optional<Path> p) { event.set_value(p); });
    std::promise<Result<void>> moved;
    auto mf = moved.get_future();
    k.client->async_migrate([&](Result<void> r) { moved.set_value(std::move(r)); });
    ASSERT_TRUE(await(mf));
    round_trip(*k.client, *k.server, 1 << 20);
    auto seen = await(ef);
    ASSERT_TRUE(seen);
    ASSERT_EQ(before.paths.size(), 1u);
    EXPECT_NE(seen->remote.port(), before.paths[0].remote.port());
    // Late packets from the old port can move the server back and forth while the client moves (each move a new
    // path id); once the transfer on the new port is done, the server is on it.
    auto now = k.server->paths();
    ASSERT_EQ(now.paths.size(), 1u);
    EXPECT_EQ(now.selected, now.paths[0].id);
    EXPECT_EQ(now.paths[0].remote, seen->remote);
    EXPECT_FALSE(k.server->closed());
}

// Debian's ngtcp2 example client speaks h3 without a key: refused at ALPN, and the endpoint keeps serving.
TEST(QuicEndpoint, ForeignClientIsRefusedAndServingGoesOn) {
    if (std::system("command -v gtlsclient >/dev/null 2>&1") != 0) GTEST_SKIP() << "gtlsclient is not installed";
    Pair p;
    auto port = std::to_string(p.at().port());
    std::string cmd = "timeout 10 gtlsclient -q --handshake-timeout=3s --exit-on-all-streams-close 127.0.0.1 " + port +
                      " https://127.0.0.1:" + port + "/ >/dev/null 2>&1";
    std::thread foreign([&] { (void)std::system(cmd.c_str()); });
    auto in = p.accept();
    foreign.join();
    EXPECT_EQ(in.kind, Incoming::Kind::failed);
    EXPECT_NE(in.error.find("120"), std::string::npos) << in.error;
    auto c = p.dial();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(p.accept().kind, Incoming::Kind::connection);
}

// 3 % of UDP datagrams dropped at the input hook of a private network namespace. The test runs itself again
// inside `unshare -rn`, where nftables may be set up without privileges on the host.
TEST(QuicFaults, TransfersUnderThreePercentLoss) {
    if (std::getenv("ZELK_TEST_IN_NETNS")) {
        Connected k;
        for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{4} << 20, std::size_t{32} << 20}) {
            SCOPED_TRACE(size);
            round_trip(*k.client, *k.server, size);
        }
        return;
    }
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -rn is not permitted here";
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "nft or ip is not installed";
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd =
        "ZELK_TEST_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && nft add table inet loss && "
        "nft add chain inet loss in \"{ type filter hook input priority 0; }\" && "
        "nft add rule inet loss in meta l4proto udp numgen random mod 100 \"<\" 3 counter drop && "
        "exec \"$0\" --gtest_filter=QuicFaults.TransfersUnderThreePercentLoss' " +
        self;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace zelk::quic
