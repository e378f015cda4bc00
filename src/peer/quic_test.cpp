// quic_test.cpp — the QUIC endpoint on loopback: identities, ALPN, transfers, flow control, caps, faults.
//
// Each test binds endpoints on 127.0.0.1 and drives them with plain callbacks (which run on the endpoint
// threads) turned into futures, so the test body waits with a deadline and never on an endpoint thread.
#include "peer/quic.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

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

// Each size both ways on streams of one connection, byte for byte.
TEST(QuicEndpoint, TransfersArriveByteExactBothWays) {
    Pair p;
    auto c = p.dial();
    ASSERT_TRUE(c) << c.error();
    auto in = p.accept();
    ASSERT_EQ(in.kind, Incoming::Kind::connection) << in.error;
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{4} << 20, std::size_t{32} << 20}) {
        SCOPED_TRACE(size);
        auto out = open(**c);
        ASSERT_TRUE(out) << out.error();
        Bytes up = pattern(size, 1), down = pattern(size, 2);
        // The stream reaches the server with its first frame, so the first write goes before the accept.
        std::promise<Result<void>> wrote;
        auto wf = wrote.get_future();
        out->send->async_write(up, [&](Result<void> r) { wrote.set_value(std::move(r)); });
        ASSERT_TRUE(out->send->finish());
        auto back = take(*in.connection);
        ASSERT_TRUE(back) << back.error();
        auto got = read_all(*back->recv);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(await(wf));
        EXPECT_TRUE(*got == up);
        std::thread replier([&] {
            EXPECT_TRUE(write(*back->send, down));
            EXPECT_TRUE(back->send->finish());
        });
        auto reply = read_all(*out->recv);
        replier.join();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(*reply == down);
    }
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

}  // namespace
}  // namespace zelk::quic
