// net_socket.cpp — the socket commands on the run time: each socket on its own strand, its halves under its locks.
//
// A connect is one strand of its own from the start: the resolver, the socket and the deadline's timer all live
// there, so whichever of them finishes first decides without a lock; the loser finds the connect decided and does
// nothing. Lock grants come back on the socket's strand, so the stream is only ever called there.
#include "services/net_socket.h"

#include "platform/runtime.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace net_socket {
namespace {

using services::AsyncLock;

// Used both for an id that is not in the map and for a connection whose half has been taken, so a
// caller sees one text for either case.
constexpr const char* closed_text = "connection closed";

// Held by a shared_ptr that each pending handler of a connect captures, so it lives until the last
// of them has run. The resolver, socket and timer are built on the strand, which is what makes
// their handlers run there one at a time.
struct Connecting {
    explicit Connecting(const Strand& s) : strand(s), resolver(s), socket(s), timer(s) {}
    Strand strand;
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    bool decided = false;  // on the strand only
};

// A Guard that a copyable callback can carry.
std::shared_ptr<AsyncLock::Guard> shared(AsyncLock::Guard guard) {
    return std::make_shared<AsyncLock::Guard>(std::move(guard));
}

}  // namespace

// Hands out a shared_ptr copied under the mutex, so a connection erased by close stays alive for
// calls that have already looked it up.
Result<std::shared_ptr<Connection>> NetSockets::get(const std::string& id) const {
    std::lock_guard hold(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return common::fail(closed_text);
    return found->second;
}

Result<std::shared_ptr<Connector>> NetSockets::connector() {
    // Built on first use and once only. A failed make is kept too, since call_once counts it as
    // done, and every later TLS request gets that same failure.
    std::call_once(made_, [this] { connector_ = Connector::make(options_.extra_ca_file); });
    return *connector_;
}

void NetSockets::wrap_tls(const std::string& host, std::shared_ptr<Stream> below,
                          std::function<void(Result<std::shared_ptr<Stream>>)> done) {
    // Captures by reference because it only runs before wrap_tls returns; the posted lambda takes
    // its own copy of done. Posting keeps done from running inside the wrap_tls call itself. The
    // stream is closed here since the caller has given it up.
    auto refuse = [&](std::string text) {
        below->close();
        asio::post(below->strand(), [done, text = std::move(text)] { done(common::fail(text)); });
    };
    auto name = server_name(host);
    if (!name) return refuse(name.error());
    auto made = connector();
    if (!made) return refuse(made.error());
    start_tls(**made, *name, below, [host, done](Result<std::shared_ptr<Stream>> stream) {
        if (!stream) return done(common::fail("TLS with " + host + " failed: " + stream.error()));
        done(std::move(stream));
    });
}

void NetSockets::connect(ConnectRequest request, Answered answered) {
    if (request.host.empty() || request.port == 0) return answered(common::fail("host and port are required"));
    {
        std::lock_guard hold(mutex_);
        if (connections_.size() >= max_sockets) return answered(common::fail("too many open mail connections"));
    }
    auto op = std::make_shared<Connecting>(asio::make_strand(platform::runtime::io()));
    const std::string where = request.host + ":" + std::to_string(request.port);
    // One deadline spans both the name lookup and the TCP connect; it is cancelled before
    // finish_connect starts.
    op->timer.expires_after(options_.connect_deadline);
    op->timer.async_wait([op, where, answered](asio::error_code error) {
        // The error covers a timer cancelled in time. The flag covers one that had already
        // expired, with its handler queued, when the connect was decided.
        if (error || op->decided) return;
        op->decided = true;
        // Cancelling and closing make the pending lookup or connect complete early; its handler
        // then finds decided set and does not answer a second time.
        op->resolver.cancel();
        asio::error_code ignored;
        op->socket.close(ignored);
        answered(common::fail(where + " did not answer"));
    });
    auto unreachable = [where](const asio::error_code& error) {
        return common::fail("cannot reach " + where + ": " + error.message());
    };
    // The port is passed as digits, and numeric_service keeps the resolver from looking it up as a
    // service name.
    op->resolver.async_resolve(
        request.host, std::to_string(request.port), asio::ip::tcp::resolver::numeric_service,
        [self = shared_from_this(), op, request, answered, unreachable](asio::error_code error,
                                                                        asio::ip::tcp::resolver::results_type found) {
            if (op->decided) return;
            if (error) {
                op->decided = true;
                op->timer.cancel();
                return answered(unreachable(error));
            }
            // Tries the resolved endpoints in turn until one accepts; if none does, the error is
            // that of the last attempt.
            asio::async_connect(
                op->socket, found,
                [self, op, request, answered, unreachable](asio::error_code error, const asio::ip::tcp::endpoint&) {
                    if (op->decided) return;
                    op->decided = true;
                    op->timer.cancel();
                    if (error) return answered(unreachable(error));
                    asio::error_code ignored;
                    // Sends small writes at once instead of holding them back to be merged. A
                    // failure is ignored because the connection works without the option.
                    op->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                    self->finish_connect(request, tcp_stream(std::move(op->socket), op->strand), answered);
                });
        });
}

void NetSockets::finish_connect(const ConnectRequest& request, std::shared_ptr<Stream> stream, Answered answered) {
    // The last step for plain and TLS connects alike. Both halves start as the same stream, and
    // the connection is in the map before the answer goes out, so the id can be used as soon as
    // the caller has it.
    auto enter = [self = shared_from_this(), host = request.host, answered](std::shared_ptr<Stream> ready) {
        auto connection = std::make_shared<Connection>(ready->strand());
        connection->host = host;
        connection->read_half = ready;
        connection->write_half = ready;
        // The number is taken only now, so a failed connect uses none up; the count was checked before.
        std::string id = "s" + std::to_string(++self->next_id_);
        {
            std::lock_guard hold(self->mutex_);
            self->connections_.emplace(id, std::move(connection));
        }
        common::json::Value answer = common::json::Value::object();
        answer["id"] = id;
        answered(ipc::json(answer));
    };
    if (!request.tls) return enter(std::move(stream));
    wrap_tls(request.host, std::move(stream), [enter, answered](Result<std::shared_ptr<Stream>> ready) {
        if (!ready) return answered(common::fail(ready.error()));
        enter(std::move(*ready));
    });
}

void NetSockets::read(const std::string& id, Answered answered) {
    auto connection = get(id);
    if (!connection) return answered(std::move(connection).failure());
    auto c = *connection;
    c->reader->lock(c->strand, [c, answered](AsyncLock::Guard slot) {
        // The half is looked up only once the lock is held: a read that queued behind starttls
        // must use the upgraded stream, not the one from before.
        auto half = c->read_half;
        if (!half) return answered(common::fail(closed_text));
        // Byte 0 says whether data follows; the bytes read start at byte 1.
        auto reply = std::make_shared<std::string>(read_size + 1, '\0');
        half->read_some(asio::buffer(reply->data() + 1, read_size),
                        [c, reply, guard = shared(std::move(slot)), answered](Result<std::size_t> n) {
                            // Released before answering, so the next queued read need not wait for
                            // the answer to be handled.
                            guard->release();
                            if (!n) return answered(common::fail(n.error()));
                            // Zero bytes read means the end of the stream, answered as a single 0
                            // byte.
                            if (*n == 0) return answered(ipc::bytes(std::string(1, '\0')));
                            (*reply)[0] = 1;
                            // Cuts off the unused tail: 5 bytes read leave a reply of 6, the
                            // leading 1 and the data.
                            reply->resize(*n + 1);
                            answered(ipc::bytes(std::move(*reply)));
                        });
    });
}

void NetSockets::write(ipc::Frame frame, Answered answered) {
    const auto& header = frame.header;
    if (!header.is_object() || !header.contains("id") || !header["id"].is_string()) {
        return answered(common::fail("missing id"));
    }
    auto connection = get(header["id"].get<std::string>());
    if (!connection) return answered(std::move(connection).failure());
    auto c = *connection;
    // header refers into frame, so the id has to be read before this move. The shared frame keeps
    // the body alive until write_all is done with it.
    auto sent = std::make_shared<ipc::Frame>(std::move(frame));
    // The lock is held for the whole body, so the bytes of two writes to one socket never mix.
    c->writer->lock(c->strand, [c, sent, answered](AsyncLock::Guard slot) {
        auto half = c->write_half;
        if (!half) return answered(common::fail(closed_text));
        write_all(half, sent->body(), [c, sent, guard = shared(std::move(slot)), answered](Result<void> written) {
            guard->release();
            if (!written) return answered(common::fail(written.error()));
            answered(ipc::null());
        });
    });
}

void NetSockets::starttls(const std::string& id, Answered answered) {
    auto connection = get(id);
    if (!connection) return answered(std::move(connection).failure());
    auto c = *connection;
    // Reader first, then writer, always in this order, so two upgrades of one socket cannot hold one lock each.
    c->reader->lock(c->strand, [self = shared_from_this(), c, answered](AsyncLock::Guard reading) {
        c->writer->lock(c->strand, [self, c, answered, reading = shared(std::move(reading))](AsyncLock::Guard writing) {
            auto held = shared(std::move(writing));
            auto release = [held, reading] {
                held->release();
                reading->release();
            };
            auto read = std::exchange(c->read_half, nullptr);
            if (!read) {
                release();
                return answered(common::fail(closed_text));
            }
            // Without the write half the read half taken above is dropped: the socket is broken from now on.
            auto write = std::exchange(c->write_half, nullptr);
            if (!write) {
                release();
                return answered(common::fail(closed_text));
            }
            // The two halves are one stream, joined again for the handshake.
            self->wrap_tls(c->host, std::move(read), [c, release, answered](Result<std::shared_ptr<Stream>> upgraded) {
                // The halves are put back before the locks are released, so whoever waited finds
                // the TLS stream. After a failed handshake both stay null, and later reads and
                // writes answer with closed_text; the id remains in the map until close.
                if (upgraded) {
                    c->read_half = *upgraded;
                    c->write_half = *upgraded;
                }
                release();
                if (!upgraded) return answered(common::fail(upgraded.error()));
                answered(ipc::null());
            });
        });
    });
}

void NetSockets::close(const std::string& id, Answered answered) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard hold(mutex_);
        auto found = connections_.find(id);
        // An unknown id counts as success, so closing twice does no harm.
        if (found == connections_.end()) return answered(ipc::null());
        // Taken out of the map first, so no new call can find the connection while the shutdown
        // waits its turn.
        c = std::move(found->second);
        connections_.erase(found);
    }
    // Waiting for the writer lock lets writes queued earlier finish before the shutdown. The
    // reader lock is not taken, as a read waiting for data could hold it for a long time.
    c->writer->lock(c->strand, [c, answered](AsyncLock::Guard slot) {
        auto half = std::exchange(c->write_half, nullptr);
        // The half is already gone after a failed upgrade, and there is nothing left to shut down.
        if (!half) return answered(ipc::null());
        half->shutdown([half, guard = shared(std::move(slot)), answered] {
            guard->release();
            answered(ipc::null());
        });
    });
}

void NetSockets::close_all() {
    decltype(connections_) all;
    {
        std::lock_guard hold(mutex_);
        // Swapped out so the mutex is held only briefly and not while the writer locks are
        // requested. The function returns without waiting for the shutdowns.
        all.swap(connections_);
    }
    for (auto& [id, c] : all) {
        c->writer->lock(c->strand, [c](AsyncLock::Guard) {
            auto half = std::exchange(c->write_half, nullptr);
            if (!half) return;
            // Closing the stream ends a read that still waits, which a plain close would leave to the peer.
            half->shutdown([half] { half->close(); });
        });
    }
}

std::size_t NetSockets::size() const {
    std::lock_guard hold(mutex_);
    // A connection whose upgrade failed still counts, here and towards max_sockets, until it is
    // closed.
    return connections_.size();
}

}  // namespace net_socket

Result<net_socket::ConnectRequest> common::json::detail::Decoder<net_socket::ConnectRequest>::decode(
    const Value& value) {
    auto object = TRY(Object::of_record(value, "struct ConnectRequest", {"host", "port", "tls"}));
    net_socket::ConnectRequest request;
    request.host = TRY(object.required<std::string>("host"));
    auto port = TRY(object.required<Value>("port"));
    // 65535 passes; 70000 and -1 fall through to the integer branch and are reported with their
    // value, while a string or 25.5 is reported as a wrong type. 0 passes here and is refused by
    // connect.
    if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
        request.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    } else if (port.is_number_integer()) {
        return fail("invalid value: integer `" + port.dump() + "`, expected u16");
    } else {
        return fail(invalid_type(port, "u16"));
    }
    request.tls = TRY(object.required<bool>("tls"));
    return request;
}
