// quic_datagram_fuzz.cpp — arbitrary datagrams into the peer QUIC endpoint while it holds an open connection.
//
// Properties: no datagram, whatever it holds, closes the open connection or lets the endpoint hold more
// connections than its cap. Both endpoints live for the whole run; each input is one datagram.
#include <cstdint>
#include <future>
#include <memory>

#include "peer/quic.h"
#include "support.h"

using namespace zelk::quic;

namespace {

struct World {
    std::shared_ptr<Endpoint> server, client;
    std::shared_ptr<Connection> connection;
    Address client_at;
};

Options loopback() {
    Options o;
    o.bind = {Address(asio::ip::make_address("127.0.0.1"), 0)};
    o.max_connections = 8;
    o.max_handshakes = 4;
    return o;
}

World& world() {
    static World* w = [] {
        auto* w = new World;
        Key a, b;
        a.fill(1);
        b.fill(2);
        w->server = Endpoint::bind(a, loopback()).value();
        w->server->set_alpns({"fuzz/1"});
        w->client = Endpoint::bind(b, loopback()).value();
        w->client_at = w->client->bound_sockets().at(0);
        std::promise<Result<std::shared_ptr<Connection>>> dialed;
        w->client->async_dial(w->server->id(), {w->server->bound_sockets().at(0)}, "fuzz/1",
                              [&](Result<std::shared_ptr<Connection>> r) { dialed.set_value(std::move(r)); });
        w->connection = dialed.get_future().get().value();
        return w;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = world();
    // From the open connection's own address, so that only the bytes decide where the datagram goes.
    w.server->receive_for_tests(Datagram{Bytes(data, data + size), w.client_at});
    check(!w.connection->closed());
    check(w.server->connections() <= 8);
    return 0;
}
