// zelk.cpp — the peer node over the QUIC endpoint. See zelk.h.
//
// The node's shared parts (registry, listeners, hints) live in `Shared`, which the node's own callbacks hold; no
// callback holds the node or, but for the moment of a dial, the endpoint, so the endpoint is always closed and
// destroyed by whoever drops the node, never from one of its own completions.
#include "peer/zelk.h"

#include "common/async_lock.h"
#include "common/log.h"
#include "common/url.h"
#include "peer/lan.h"
#include "peer/paths.h"
#include "peer/status.h"
#include "peer/wire.h"

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <mutex>

namespace zelk {
namespace {

using common::AsyncLock;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
    static auto logger = logging::target("tolvo_zelk");
    return logger;
}

// One bidirectional stream and what closing it needs. Each half has its own lock, so a read and a
// write can run side by side while two writes, or two reads, take turns. The registry and the
// operations in flight share ownership, so a stream taken out of the registry lives on until its
// last operation lets go.
struct Stream {
    // Inbound streams of one connection share this pointer and its path log, which is why closing
    // one of them leaves the connection up.
    std::shared_ptr<quic::Connection> connection;
    Id remote{};
    Clock::time_point created = Clock::now();
    std::shared_ptr<PathLog> path_log;
    // Set by connect before the stream is registered; it lets the close end the connection as
    // well.
    bool outgoing = false;

    const std::shared_ptr<AsyncLock> send_lock = AsyncLock::make();
    std::shared_ptr<quic::SendStream> send;  // under send_lock; none once lingered
    // Set by a linger that gave up waiting for a write in flight and reset the send half under it.
    std::atomic<bool> cut{false};
    const std::shared_ptr<AsyncLock> recv_lock = AsyncLock::make();
    std::shared_ptr<quic::RecvStream> recv;  // under recv_lock; none once lingered or stopped
    wire::MessageReader reader;              // under recv_lock

    // Operations in flight that hold this stream (the linger's "anybody else").
    std::atomic<int> holders{0};
};

// Counts an operation as a holder of its stream until it ends. The endpoint may keep a completion it has called,
// so an operation lets go explicitly when it answers, not when its callback happens to be destroyed.
class Hold {
public:
    // Counts at once, before the operation queues for a lock, so a linger also sees operations
    // that are still waiting.
    explicit Hold(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) { ++stream_->holders; }
    ~Hold() { release(); }
    void release() {
        // The exchange makes release repeatable: an explicit call followed by the destructor takes
        // the count down once, not twice.
        if (!released_.exchange(true)) --stream_->holders;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Stream& operator*() const { return *stream_; }
    Stream* operator->() const { return stream_.get(); }

private:
    std::shared_ptr<Stream> stream_;
    std::atomic<bool> released_{false};
};

// An operation's answer, given once it has let go of its stream and of its half's lock. The stream goes first: a
// linger waiting for the lock counts the holders as soon as it has it.
template <class T>
Done<T> letting_go(std::shared_ptr<Hold> hold, std::shared_ptr<AsyncLock::Guard> held, Done<T> done) {
    // The answer comes last, so a caller that starts its next read or write from inside `done`
    // finds the lock already free.
    return [hold, held, done](Result<T> result) {
        hold->release();
        held->release();
        done(std::move(result));
    };
}

// One ALPN's queue of inbound streams: at most 64 wait; accepts wait in the order they came; a delivery that
// finds the queue full waits for room.
class Listener {
public:
    using Taker = std::function<void(std::optional<std::shared_ptr<Stream>>)>;

    // Hands the stream to the first waiting accept, queues it, or waits for room; `delivered(false)` once closed.
    void deliver(std::shared_ptr<Stream> stream, std::function<void(bool)> delivered) {
        // The callbacks run after the mutex is dropped because they can come straight back:
        // `delivered(true)` starts the next accept of the connection, which may deliver here
        // again.
        std::unique_lock hold(mutex_);
        if (closing_) {
            hold.unlock();
            return delivered(false);
        }
        // Accepts wait only while the queue is empty, so handing over directly cannot overtake a
        // queued stream.
        if (!takers_.empty()) {
            auto taker = std::move(takers_.front());
            takers_.pop_front();
            hold.unlock();
            taker(std::move(stream));
            return delivered(true);
        }
        if (queue_.size() < listener_queue) {
            queue_.push_back(std::move(stream));
            hold.unlock();
            return delivered(true);
        }
        // Keeping `delivered` uncalled is the back-pressure: take_streams asks its connection for
        // another stream only after the answer, so a connection has at most one stream waiting
        // here.
        blocked_.emplace_back(std::move(stream), std::move(delivered));
    }

    void take(Taker taker) {
        std::unique_lock hold(mutex_);
        if (closing_) {
            hold.unlock();
            return taker(std::nullopt);
        }
        if (queue_.empty()) {
            takers_.push_back(std::move(taker));
            return;
        }
        auto stream = std::move(queue_.front());
        queue_.pop_front();
        std::function<void(bool)> unblocked;
        // The freed place goes to the oldest blocked delivery under the same lock, so a newcomer
        // cannot slip in ahead. With 64 queued and one blocked, the pop leaves 63 and the refill
        // makes it 64 again.
        if (!blocked_.empty()) {
            queue_.push_back(std::move(blocked_.front().first));
            unblocked = std::move(blocked_.front().second);
            blocked_.pop_front();
        }
        hold.unlock();
        taker(std::move(stream));
        if (unblocked) unblocked(true);
    }

    // Raises the closing flag: waiting accepts answer none, queued streams are released, blocked deliveries end.
    void close() {
        std::unique_lock hold(mutex_);
        // The flag is never lowered; listening on the same name again makes a new Listener.
        closing_ = true;
        // The waiting lists are moved out under the lock and answered after it, because the
        // answers run code that may call the node again. Later calls return early on the flag, so
        // nothing is added to the emptied lists.
        auto takers = std::move(takers_);
        auto blocked = std::move(blocked_);
        queue_.clear();
        hold.unlock();
        for (auto& taker : takers) taker(std::nullopt);
        for (auto& [stream, delivered] : blocked) delivered(false);
    }

private:
    std::mutex mutex_;
    bool closing_ = false;
    std::deque<std::shared_ptr<Stream>> queue_;
    std::deque<Taker> takers_;
    // Holds entries only while the queue is full, each with the callback that lets its connection
    // go on.
    std::deque<std::pair<std::shared_ptr<Stream>, std::function<void(bool)>>> blocked_;
};

// What callbacks may keep after the node is gone. The two mutexes are taken one at a time and
// never nested, so there is no order between them to keep, and neither is held while a listener or
// stream callback runs.
struct Shared {
    asio::any_io_executor executor;
    NodeOptions options;
    Id own{};

    std::mutex streams_mutex;
    std::map<std::string, std::shared_ptr<Stream>> streams;
    std::uint64_t next_stream_id = 1;  // advanced under streams_mutex, after the limit test

    std::mutex listeners_mutex;
    std::map<std::string, std::shared_ptr<Listener>> listeners;

    // Filled by set_lan_hint and DNS-SD browsing, and read by connect as extra addresses to dial;
    // `lan_peers` only feeds the status.
    lan::LanHints hints;
    lan::LanPeers lan_peers;
    std::shared_ptr<lan::MdnsSource> mdns_source;  // set once in bind, before anything else shares this
};

constexpr std::string_view send_closed = "Zelk send stream is closed";

std::string seconds_text(Clock::duration d) { return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count()); }

std::string addresses_text(const std::vector<quic::Address>& addresses) {
    std::string out;
    for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + address_text(a);
    return "[" + out + "]";
}

PathFacts facts_of(const quic::Path& p) {
    // A path with a relay is reported by the relay's text, and its remote address is not looked
    // at.
    if (p.relay) return {p.id, PathFacts::Kind::relay, *p.relay, p.rtt};
    return {p.id, PathFacts::Kind::direct, address_text(p.remote), p.rtt};
}

ConnectionPaths paths_of(const quic::Connection& connection) {
    auto paths = connection.paths();
    ConnectionPaths out;
    out.selected = paths.selected;
    for (const auto& p : paths.paths) out.paths.push_back(facts_of(p));
    return out;
}

// Waits for one path event and then arms itself again. It keeps only a weak handle between events,
// so watching does not keep a connection alive; the chain ends when the connection is gone or an
// event comes without a path.
void watch_next(std::weak_ptr<quic::Connection> weak, std::shared_ptr<PathLog> log_, std::string label, Id peer) {
    auto connection = weak.lock();
    if (!connection) return;
    connection->async_path_event([weak, log_, label, peer](std::optional<quic::Path> path) {
        if (!path) return;
        auto facts = facts_of(*path);
        // Recorded before the log level is tested, so `seen` is right with logging turned down.
        if (facts.kind == PathFacts::Kind::direct) log_->saw_direct();
        if (log()->should_log(spdlog::level::info)) {
            log()->info("zelk: {} connection {} {} now via {}", label, label == "inbound" ? "from" : "to",
                        short_id(peer), transport_label(facts));
        }
        watch_next(weak, log_, label, peer);
    });
}

// Looks at the path selected now before waiting for events, so a connection that is direct from
// the start counts even if its path never changes.
std::shared_ptr<PathLog> watch_paths(const std::shared_ptr<quic::Connection>& connection, std::string label) {
    auto path_log = std::make_shared<PathLog>();
    auto paths = paths_of(*connection);
    if (auto selected = paths.selected_path(); selected && selected->kind == PathFacts::Kind::direct) {
        path_log->saw_direct();
    }
    watch_next(connection, path_log, std::move(label), connection->remote_id());
    return path_log;
}

Result<OpenedStream> register_stream(Shared& shared, std::shared_ptr<Stream> stream) {
    // The limit test, the new id and the insertion share one lock, so two registrations cannot
    // both take the last place or the same id. Ids are not reused: after "i1" closes, the next
    // stream is "i2".
    std::lock_guard hold(shared.streams_mutex);
    if (shared.streams.size() >= max_streams) return common::fail("too many open Zelk streams");
    auto id = "i" + std::to_string(shared.next_stream_id++);
    // Read before the next line moves the stream away.
    auto remote = id_text(stream->remote);
    shared.streams.emplace(id, std::move(stream));
    return OpenedStream{std::move(id), std::move(remote)};
}

// Closes in a fixed order: take the send lock, finish the half, wait for the acknowledgement or
// the linger, take the receive lock, drop that half, and perhaps close the connection. The caller
// has already removed the stream from the registry, so this runs once per stream and no new
// operation can find it.
void linger_and_close(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream) {
    // The close counts itself as a holder, which is why the test at the end compares with 1 and
    // not 0.
    auto hold = std::make_shared<Hold>(stream);
    // A write in flight holds the send half's lock, and one to a peer that never reads would hold it for ever: after
    // the linger it is cut by a reset of the half, so the write answers and the close goes on.
    auto locked = std::make_shared<std::atomic<bool>>(false);
    auto waiting = std::make_shared<asio::steady_timer>(shared->executor, shared->options.linger);
    // The half is copied into the callback because this fires without the send lock. A timer that
    // expired just as the lock was granted is caught by `locked`, as a cancel cannot recall a
    // handler that is already queued.
    waiting->async_wait([stream, locked, send = stream->send](std::error_code ec) {
        if (ec || locked->load() || !send) return;
        // Set before the reset, so the write that fails because of it finds the flag and answers
        // that the send stream is closed.
        stream->cut = true;
        send->reset(0);
    });
    stream->send_lock->lock(shared->executor, [shared, stream, hold, locked, waiting](AsyncLock::Guard guard) {
        locked->store(true);
        // The lock may be granted on another thread, and an asio timer must not be used from two
        // threads at once, so the cancel is posted to the executor.
        asio::post(shared->executor, [waiting] { waiting->cancel(); });
        // Leaves null behind, so a write still queued for this lock answers `send_closed` when its
        // turn comes.
        auto send = std::exchange(stream->send, nullptr);
        if (stream->cut) send.reset();  // reset already: nothing is left to finish or to wait for
        auto held = std::make_shared<AsyncLock::Guard>(std::move(guard));
        // After the send half: the receive half, the log line and, for an outgoing stream nobody else holds, the
        // connection's close.
        auto rest = [shared, stream, hold, held] {
            // The send lock goes before the receive lock is asked for, so queued writes can answer
            // while this waits for a read in flight.
            held->release();
            stream->recv_lock->lock(shared->executor, [stream, hold](AsyncLock::Guard guard) {
                stream->recv.reset();
                guard.release();
                if (log()->should_log(spdlog::level::debug)) {
                    log()->debug("zelk: closed stream to {} after {} (direct path seen: {})", short_id(stream->remote),
                                 seconds_text(Clock::now() - stream->created), stream->path_log->seen());
                }
                // A count of 1 is this close alone. An operation drops its hold before its lock,
                // so a read that has just finished is no longer counted here; one still queued
                // makes it 2 and the connection stays open.
                if (stream->outgoing && stream->holders.load() == 1) stream->connection->close(0, "done");
                hold->release();
            });
        };
        if (!send) return rest();
        // A finished half may go before its bytes are acknowledged (the endpoint keeps them), so only the wait
        // for the acknowledgement, bounded by the linger, keeps the close from going on.
        static_cast<void>(send->finish());
        // The acknowledgement and the timer can both arrive, and possibly at the same moment; the
        // exchange lets the first one run `rest` and turns the other into nothing.
        auto once = std::make_shared<std::atomic<bool>>(false);
        // A fresh linger, counted from here and not from the call. A half that was cut never gets
        // this far, so the two waits add up only when the lock came within the first one.
        auto timer = std::make_shared<asio::steady_timer>(shared->executor, shared->options.linger);
        auto finish = [once, rest] {
            if (!once->exchange(true)) rest();
        };
        send->async_stopped([finish, timer, executor = shared->executor] {
            asio::post(executor, [timer] { timer->cancel(); });
            finish();
        });
        // The error code does not matter: a cancelled wait calls `finish` too and finds it already
        // used. Capturing `send` keeps the half alive until the wait is over.
        timer->async_wait([finish, send](std::error_code) { finish(); });
    });
}

// Reads into the stream's reader until one message is whole, the stream ends, or a read fails.
void read_more(std::shared_ptr<Hold> stream, Done<std::optional<std::string>> done) {
    auto& s = **stream;
    // Covers a half dropped by a close or by an oversized length, and comes before space() because
    // a stopped reader offers no room.
    if (!s.recv || s.reader.stopped()) return done(common::fail(std::string(wire::receive_closed)));
    s.recv->async_read_some(s.reader.space(), [stream, done](Result<std::size_t> n) {
        auto& s = **stream;
        if (!n) {
            s.reader.drop();
            return done(std::move(n).failure());
        }
        // Zero bytes is the end of the stream. A partly read message is forgotten and the answer
        // is an empty optional, not a failure.
        if (*n == 0) {
            s.reader.drop();
            return done(std::optional<std::string>());
        }
        auto whole = s.reader.filled(*n);
        if (!whole) {
            // The bytes behind a length over the cap are never taken for a length: the receive half stops here.
            s.recv->stop(0);
            s.recv.reset();
            return done(std::move(whole).failure());
        }
        // A length of 0 makes a whole message after its 4 bytes, so the answer is then a present
        // but empty string, distinct from the empty optional at the end of the stream.
        if (*whole) return done(std::optional<std::string>(s.reader.take()));
        // Goes on with the same hold and, inside `done`, the same lock, so no other read can take
        // bytes from the middle of this message.
        read_more(stream, done);
    });
}

// A connection task: streams of one inbound connection into its listener, one at a time.
void take_streams(std::shared_ptr<quic::Connection> connection, std::shared_ptr<PathLog> path_log,
                  std::shared_ptr<Listener> listener) {
    // The next accept starts only when the listener has taken this stream, so a full queue slows
    // the peer and does not grow memory. A failed accept or a closed listener ends the chain and
    // drops its reference to the connection.
    connection->async_accept_bi([connection, path_log, listener](Result<quic::BiStream> bi) {
        if (!bi) return;
        auto stream = std::make_shared<Stream>();
        stream->connection = connection;
        stream->remote = connection->remote_id();
        stream->path_log = path_log;
        stream->send = bi->send;
        stream->recv = bi->recv;
        listener->deliver(std::move(stream), [connection, path_log, listener](bool delivered) {
            if (delivered) take_streams(connection, path_log, listener);
        });
    });
}

void serve(std::shared_ptr<Shared> shared, std::shared_ptr<quic::Connection> connection) {
    std::shared_ptr<Listener> listener;
    {
        // Looked up once per connection. After an unlisten and a new listen, an older connection
        // still feeds the closed listener, which refuses its next stream and so ends its task.
        std::lock_guard hold(shared->listeners_mutex);
        auto found = shared->listeners.find(connection->alpn());
        if (found != shared->listeners.end()) listener = found->second;
    }
    // Reachable in normal use: bind offers the default ALPN before anyone listens, and unlisten
    // does not withdraw a name from the endpoint.
    if (!listener) return connection->close(1, "not listening");
    if (log()->should_log(spdlog::level::info)) {
        log()->info("zelk: inbound connection from {} via {}", short_id(connection->remote_id()),
                    describe_selected(paths_of(*connection)));
    }
    take_streams(connection, watch_paths(connection, "inbound"), listener);
}

// Accepts one connection at a time and arms itself again, holding the endpoint weakly between
// rounds. A failed handshake only costs its own round; the loop ends when the endpoint reports
// closed or is gone.
void accept_loop(std::shared_ptr<Shared> shared, std::weak_ptr<quic::Endpoint> weak) {
    auto endpoint = weak.lock();
    if (!endpoint) return;
    endpoint->async_accept([shared, weak](quic::Incoming incoming) {
        switch (incoming.kind) {
            case quic::Incoming::Kind::closed: return;
            case quic::Incoming::Kind::failed:
                if (log()->should_log(spdlog::level::debug)) {
                    log()->debug("zelk: inbound handshake failed: {}", incoming.error);
                }
                break;
            case quic::Incoming::Kind::connection: serve(shared, std::move(incoming.connection)); break;
        }
        accept_loop(shared, weak);
    });
}

// Operations look up their stream or listener under a short lock and then work on the shared
// pointer, so a close in the meantime cannot destroy what they use. Their callbacks capture
// `Shared` and not the node.
class ZelkNode : public Node {
public:
    ZelkNode(std::shared_ptr<quic::Endpoint> endpoint, BindRequest request, std::shared_ptr<Shared> shared,
             std::shared_ptr<mdns::Daemon> dns_sd)
        : endpoint_(std::move(endpoint)),
          key_(std::move(request.key)),
          lan_only_(request.lan_only),
          shared_(std::move(shared)),
          dns_sd_(std::move(dns_sd)) {}
    // Discovery stops first, so the node is no longer announced when its endpoint closes. After a
    // retire both steps run a second time here, so they must bear being repeated.
    ~ZelkNode() override {
        stop_discovery();
        endpoint_->close();
    }

    const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }

    Id endpoint_id() const override { return endpoint_->id(); }
    // The first IPv4 socket decides; with IPv6 sockets alone the answer is none, whereas the mDNS
    // announcement falls back to the IPv6 port.
    std::optional<std::uint16_t> port() const override {
        for (const auto& socket : endpoint_->bound_sockets()) {
            if (socket.address().is_v4()) return socket.port();
        }
        return std::nullopt;
    }
    bool bound_with(const SecretKey& key) const override { return key == key_; }
    bool lan_only() const override { return lan_only_; }
    bool mdns() const override { return shared_->mdns_source != nullptr; }

    common::json::Value status() const override {
        StatusFacts facts;
        facts.endpoint_id = endpoint_->id();
        if (auto home = endpoint_->home_relay()) facts.relays.push_back(*home);
        facts.direct_addresses = endpoint_->direct_addresses();
        facts.bound_sockets = endpoint_->bound_sockets();
        {
            // Held for the count only; the other facts are read one after another and need not
            // belong to the same instant.
            std::lock_guard hold(shared_->streams_mutex);
            facts.open_streams = shared_->streams.size();
        }
        facts.mdns = mdns();
        facts.mdns_peers = shared_->lan_peers.ids();
        facts.hinted_peers = shared_->hints.ids();
        return status_json(facts);
    }

    Result<std::string> ticket() const override {
        return ticket_text(EndpointAddr{endpoint_->id(), endpoint_->home_relay(), endpoint_->direct_addresses()});
    }

    Result<void> listen(const std::string& alpn) override {
        std::vector<std::string> alpns;
        {
            std::lock_guard hold(shared_->listeners_mutex);
            // Listening twice on one name keeps the existing listener with its queue and waiting
            // accepts.
            shared_->listeners.try_emplace(alpn, std::make_shared<Listener>());
            for (const auto& [name, listener] : shared_->listeners) alpns.push_back(name);
        }
        // The default name was offered at bind, so only another name changes the list. The whole
        // list is passed each time with the default added if nobody listens on it: a first listen
        // on "a" passes "a" and the default.
        if (alpn != default_alpn) {
            if (std::find(alpns.begin(), alpns.end(), default_alpn) == alpns.end()) {
                alpns.emplace_back(default_alpn);
            }
            endpoint_->set_alpns(std::move(alpns));
        }
        // Started once in the node's life; after a reset and a new listen, the same loop serves
        // the new listeners.
        if (!accept_loop_started_.exchange(true)) accept_loop(shared_, endpoint_);
        return {};
    }

    Result<void> unlisten(const std::string& alpn) override {
        std::shared_ptr<Listener> removed;
        {
            std::lock_guard hold(shared_->listeners_mutex);
            auto found = shared_->listeners.find(alpn);
            // A name nobody listens on is a success, so unlisten can be repeated.
            if (found == shared_->listeners.end()) return {};
            removed = std::move(found->second);
            shared_->listeners.erase(found);
        }
        // Called outside the lock because it answers waiting accepts, whose callers may come back
        // to the node.
        removed->close();
        return {};
    }

    void accept(const std::string& alpn, Done<std::optional<OpenedStream>> done) override {
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard hold(shared_->listeners_mutex);
            auto found = shared_->listeners.find(alpn);
            // Answers as a closed listener does, so a caller handles an unlisten before or during
            // its accept alike.
            if (found == shared_->listeners.end()) return done(std::optional<OpenedStream>());
            listener = found->second;
        }
        // A stream gets its id and counts towards the stream limit only here; those still queued
        // in the listener do not. At the limit the accept fails and the stream is dropped.
        listener->take([shared = shared_, done](std::optional<std::shared_ptr<Stream>> stream) {
            if (!stream) return done(std::optional<OpenedStream>());
            auto opened = register_stream(*shared, std::move(*stream));
            if (!opened) return done(std::move(opened).failure());
            done(std::optional<OpenedStream>(std::move(*opened)));
        });
    }

    // Gathers addresses, dials under a time limit, opens one stream and registers it. Each stage
    // answers `done` itself on failure and goes no further.
    void connect(EndpointAddr peer, const std::string& alpn, Done<OpenedStream> done) override {
        auto addresses = peer.addresses;
        // Keeps the caller's addresses in front and appends only new ones: given A, with hints A
        // and B, the dial gets A then B.
        auto add = [&](const std::optional<EndpointAddr>& found) {
            if (!found) return;
            for (const auto& a : found->addresses) {
                if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
            }
        };
        add(shared_->hints.resolve(peer.id));
        if (shared_->mdns_source) add(shared_->mdns_source->resolve(peer.id));
        // The limit and the dial race for this flag, and the winner alone answers; a connection
        // that arrives after the limit is let go unused.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto timer = std::make_shared<asio::steady_timer>(shared_->executor, shared_->options.dial_limit);
        timer->async_wait([once, done](std::error_code ec) {
            if (ec || once->exchange(true)) return;
            done(common::fail("The Zelk peer did not answer in time."));
        });
        auto shared = shared_;
        endpoint_->async_dial(
            peer.id, std::move(addresses), peer.relay, alpn,
            [shared, once, timer, done, peer = peer.id](Result<std::shared_ptr<quic::Connection>> dialed) {
                asio::post(shared->executor, [timer] { timer->cancel(); });
                if (once->exchange(true)) return;
                if (!dialed) return done(common::fail("Could not connect over Zelk: " + dialed.error()));
                auto connection = *dialed;
                // The flag is taken by now, so the time limit has no say over opening the stream.
                connection->async_open_bi([shared, done, connection, peer](Result<quic::BiStream> bi) {
                    if (!bi) return done(std::move(bi).failure());
                    auto stream = std::make_shared<Stream>();
                    stream->connection = connection;
                    stream->remote = peer;
                    stream->path_log = watch_paths(connection, "outgoing");
                    stream->outgoing = true;
                    stream->send = bi->send;
                    stream->recv = bi->recv;
                    if (log()->should_log(spdlog::level::info)) {
                        log()->info("zelk: connected to {} via {}", short_id(peer),
                                    describe_selected(paths_of(*connection)));
                    }
                    // The stream limit is tested only at this point, so a connect can still fail
                    // after its dial succeeded.
                    done(register_stream(*shared, std::move(stream)));
                });
            });
    }

    void read(const std::string& id, Done<std::optional<std::string>> done) override {
        auto stream = find(id);
        if (!stream) return done(std::move(stream).failure());
        // Taken before queueing for the lock, so a close that runs meanwhile knows this read is
        // pending.
        auto hold = std::make_shared<Hold>(*stream);
        (*stream)->recv_lock->lock(shared_->executor, [hold, done](AsyncLock::Guard guard) {
            auto held = std::make_shared<AsyncLock::Guard>(std::move(guard));
            read_more(hold, letting_go(hold, held, done));
        });
    }

    void write(const std::string& id, std::string payload, Done<void> done) override {
        auto stream = find(id);
        if (!stream) return done(std::move(stream).failure());
        auto hold = std::make_shared<Hold>(*stream);
        // Length and payload go into one buffer and out in one write under the lock, so messages
        // of concurrent writers cannot interleave. A payload "abc" becomes the bytes 0, 0, 0, 3
        // and then the text.
        auto message = std::make_shared<std::string>(wire::head(payload.size()));
        message->append(payload);
        // Frees the original now; the wait for the lock can be long, and a large message would
        // otherwise be kept twice.
        payload = std::string();
        (*stream)->send_lock->lock(shared_->executor, [hold, done, message](AsyncLock::Guard guard) {
            auto answer = letting_go(hold, std::make_shared<AsyncLock::Guard>(std::move(guard)), done);
            auto send = (*hold)->send;
            // A close that got the lock first has taken the half away.
            if (!send) return answer(common::fail(std::string(send_closed)));
            auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message->data()), message->size());
            send->async_write(bytes, [hold, answer](Result<void> written) {
                // A write cut by its stream's close answers as a write after the close would.
                if (!written && (*hold)->cut) return answer(common::fail(std::string(send_closed)));
                answer(std::move(written));
            });
        });
    }

    Result<void> close(const std::string& id) override {
        std::shared_ptr<Stream> stream;
        {
            std::lock_guard hold(shared_->streams_mutex);
            auto found = shared_->streams.find(id);
            // An unknown or already closed id is a success, so closing twice is fine.
            if (found == shared_->streams.end()) return {};
            stream = std::move(found->second);
            shared_->streams.erase(found);
        }
        // Only starts the close; this returns before the peer has acknowledged anything.
        linger_and_close(shared_, std::move(stream));
        return {};
    }

    Result<common::json::Value> info(const std::string& id) const override {
        auto stream = find(id);
        if (!stream) return std::move(stream).failure();
        // Read without either half's lock: the fields used here are set before the stream is
        // registered and not changed afterwards.
        auto& s = **stream;
        StreamFacts facts{s.remote, s.outgoing, Clock::now() - s.created, paths_of(*s.connection)};
        return info_json(facts, *s.path_log);
    }

    Result<bool> set_lan_hint(std::string_view id, const std::vector<std::string>& addresses) override {
        return lan::set_lan_hint(shared_->hints, endpoint_->id(), id, addresses);
    }

    Result<void> reset() override {
        std::map<std::string, std::shared_ptr<Stream>> streams;
        {
            std::lock_guard hold(shared_->streams_mutex);
            // Swapping the whole map out makes every id unknown at once, and the closes then run
            // without the lock. Listeners are treated the same way below. The endpoint stays
            // bound, so the node can listen again.
            streams.swap(shared_->streams);
        }
        for (auto& [id, stream] : streams) linger_and_close(shared_, std::move(stream));
        std::map<std::string, std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard hold(shared_->listeners_mutex);
            listeners.swap(shared_->listeners);
        }
        for (auto& [alpn, listener] : listeners) listener->close();
        return {};
    }

    // Ends the node's work for good while others may still hold the object; `done` runs before
    // this returns.
    void retire(std::function<void()> done) override {
        if (dns_sd_) dns_sd_->shutdown();
        static_cast<void>(reset());
        stop_discovery();
        endpoint_->close();
        done();
    }

private:
    // The announcement's goodbye goes out here; the peer watcher and the DNS-SD task end with their daemons.
    void stop_discovery() {
        if (dns_sd_) dns_sd_->shutdown();
        if (shared_->mdns_source) shared_->mdns_source->shutdown();
    }

    // Returns a shared pointer, not a reference into the map, so the stream outlives a close that
    // removes it right after the lock is dropped.
    Result<std::shared_ptr<Stream>> find(const std::string& id) const {
        std::lock_guard hold(shared_->streams_mutex);
        auto found = shared_->streams.find(id);
        if (found == shared_->streams.end()) return common::fail("Zelk stream is closed");
        return found->second;
    }

    std::shared_ptr<quic::Endpoint> endpoint_;
    SecretKey key_;
    bool lan_only_;
    std::shared_ptr<Shared> shared_;
    // Null when mDNS was not asked for or browsing could not start.
    std::shared_ptr<mdns::Daemon> dns_sd_;
    std::atomic<bool> accept_loop_started_{false};
};

}  // namespace

void bind_node(BindRequest request, const NodeOptions& options, asio::any_io_executor executor,
               Done<std::shared_ptr<Node>> done) {
    // Relay texts are checked before a socket is opened, and the first bad one fails the bind. A
    // LAN-only node uses no relay, so its list is not even looked at.
    if (!request.lan_only) {
        for (const auto& relay : options.relays) {
            auto parsed = url::parse(relay);
            if (!parsed) return done(std::move(parsed).failure());
        }
    }
    // A copy, since the relay settings must be in place before the endpoint binds and the caller's
    // options are const.
    auto quic_options = options.quic;
    if (!request.lan_only) {
        quic_options.relay.enabled = true;
        quic_options.relay.home = options.relays;
        quic_options.relay.extra_ca_file = options.extra_ca_file;
    }
    auto endpoint = quic::Endpoint::bind(request.key.bytes(), std::move(quic_options));
    if (!endpoint) return done(common::fail("Could not bind the Zelk endpoint: " + endpoint.error()));
    (*endpoint)->set_alpns({std::string(default_alpn)});

    auto shared = std::make_shared<Shared>();
    shared->executor = executor;
    shared->options = options;
    shared->own = (*endpoint)->id();
    std::shared_ptr<mdns::Daemon> dns_sd;
    // Both kinds of discovery are optional extras: if one cannot start, the bind logs a warning
    // and goes on with the other.
    if (request.mdns) {
        auto browse = lan::browse_dns_sd(shared->own, shared->hints, options.mdns);
        if (browse) {
            dns_sd = std::move(*browse);
        } else if (log()->should_log(spdlog::level::warn)) {
            log()->warn("zelk: DNS-SD browsing is not available: {}", browse.error());
        }
        // SRV carries the IPv4 socket's port (the first socket's without one); the IPv6 socket's goes in TXT.
        std::optional<std::uint16_t> v4, v6;
        for (const auto& socket : (*endpoint)->bound_sockets()) {
            auto& port = socket.address().is_v4() ? v4 : v6;
            // The first socket of each family wins. With IPv4 on 4433 and IPv6 on 4434, the
            // announcement gets 4433 and 4434; with only the IPv6 socket it gets 4434 for both,
            // and with no socket 0.
            if (!port) port = socket.port();
        }
        auto source = lan::MdnsSource::start(shared->own, v4 ? *v4 : v6.value_or(0), v6, options.mdns);
        if (source) {
            // Subscribes while the source is still held here, as the next line moves it into
            // `shared`.
            lan::watch_lan_peers((*source)->subscribe(), shared->lan_peers);
            shared->mdns_source = std::move(*source);
        } else if (log()->should_log(spdlog::level::warn)) {
            log()->warn("zelk: mDNS is not available: {}", source.error());
        }
    }
    // Taken before the endpoint moves into the node on the next line.
    auto sockets = addresses_text((*endpoint)->bound_sockets());
    auto node = std::make_shared<ZelkNode>(std::move(*endpoint), std::move(request), shared, std::move(dns_sd));
    auto finish = [node, done, sockets] {
        if (log()->should_log(spdlog::level::info)) {
            log()->info("zelk: bound {} (mdns: {}, sockets: {})", id_text(node->endpoint_id()), node->mdns(), sockets);
        }
        done(std::shared_ptr<Node>(node));
    };
    if (node->lan_only()) return finish();
    // Online is a home relay logged in; the wait ends at that or at its limit, whichever comes first. Only the
    // timer holds the waiting bind (and so the node): the endpoint's online wait gets a weak handle.
    struct Waiting {
        std::atomic<bool> once{false};
        std::function<void()> finish;
    };
    // Shared by the timer and the online callback, so that one of them, and only one, answers the
    // bind.
    auto waiting = std::make_shared<Waiting>();
    waiting->finish = std::move(finish);
    auto timer = std::make_shared<asio::steady_timer>(executor, options.online_wait);
    // A strong handle here would make a ring, with the endpoint holding a callback that holds the
    // node that holds the endpoint. The work is posted to the executor because the timer must not
    // be touched from another thread.
    node->endpoint()->async_online([weak = std::weak_ptr<Waiting>(waiting), timer, executor] {
        asio::post(executor, [weak, timer] {
            auto waiting = weak.lock();
            // The handle is empty once the timer's handler has run and gone, which means the bind
            // has already answered.
            if (!waiting || waiting->once.exchange(true)) return;
            timer->cancel();
            waiting->finish();
        });
    });
    // The error code is ignored: after a cancel from the online callback the flag is already set,
    // and if the wait ends early for another reason the bind still gets its answer.
    timer->async_wait([waiting, wait = options.online_wait](std::error_code) {
        if (waiting->once.exchange(true)) return;
        if (log()->should_log(spdlog::level::warn)) {
            log()->warn("zelk: no home relay within {} s, continuing (LAN only for now)",
                        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        }
        waiting->finish();
    });
}

}  // namespace zelk
