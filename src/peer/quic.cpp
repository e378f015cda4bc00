// quic.cpp — the QUIC endpoint on ngtcp2 0.12 and GnuTLS; every call into either library is in this file.
//
// One endpoint thread owns all state: the UDP sockets, the connection-id routing table, every ngtcp2_conn with its
// GnuTLS session, timers and stream buffers. The public objects only post work to it (EndpointState::run), and read
// snapshots kept under `snap_mu`. Stream data handed to ngtcp2 stays in `Chunk`s until the peer acknowledges it,
// since ngtcp2 keeps pointers into it for retransmission; received data waits in the stream until the reader takes
// it, and only then is the peer's window extended, which is the back-pressure. A connection leaves the routing table
// after its closing or draining period (three PTOs) or at once after an idle time-out.
//
// A relay path is an ordinary ngtcp2 path between stand-in addresses from 100::/64 (the discard-only prefix, which
// no real packet comes from: the sockets drop any that claims to): [100::r:0] is relay r itself and [100::r:p] the
// peer id in slot p there. What ngtcp2 writes to such an address goes out as SEND through relay r's client; what
// the client receives comes in as if from that address, so handshakes, path validation and migration treat it like
// any other path.
//
// From a relay path to a direct one: both sides of a relayed connection send their candidate addresses (bound,
// interface and as a relay's UDP probe saw us) with a random token of theirs in a QUIC DATAGRAM frame, which QUIC
// authenticates end to end, and probe the other's candidates from their QUIC sockets with "zelk-path?" + the
// other's token, which the other answers with "zelk-path!" + the same token. These probes never reach ngtcp2 (their
// prefix sets them apart first). Only the dialing side moves the connection, only on an answer carrying the token
// its peer sent it, and only through ngtcp2's path validation (ngtcp2_conn_initiate_migration); a direct path that
// stays silent sends it back to the relay path at once, and the probing goes on while it is relayed.
#include "peer/quic.h"

#include "peer/relay_client.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zelk::quic {

using common::Result;

namespace {

constexpr std::size_t cid_len = 18;
constexpr std::size_t max_udp_payload = 1452;  // within a 1500-byte MTU for IPv6
constexpr std::size_t recv_batch = 16;
constexpr std::size_t recv_buffer = 65536;       // one GRO super-datagram
constexpr std::size_t max_gso_segments = 44;     // 44 x 1452 stays under the 64 KiB of one send
constexpr std::size_t max_queued_incoming = 64;  // failed handshakes kept for accept; more are dropped

const char* tls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// DER wrappers of an Ed25519 key: SubjectPublicKeyInfo and a PKCS #8 private key, each a fixed prefix + 32 bytes.
constexpr std::uint8_t spki_prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t pkcs8_prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

ngtcp2_tstamp now_ts() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// The routing table is looked up with a view of the packet's bytes: an 18-byte key would cost an allocation a packet.
struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

ngtcp2_cid random_cid() {
    ngtcp2_cid cid;
    cid.datalen = cid_len;
    randombytes_buf(cid.data, cid_len);
    return cid;
}

Address to_address(const sockaddr* sa) {
    Address a;
    std::size_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(a.data(), sa, len);
    return a;
}

std::string alert_text(std::uint8_t alert) {
    std::string t = "TLS alert " + std::to_string(alert);
    if (const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))) {
        t += std::string(" (") + name + ")";
    }
    return t;
}

// The Ed25519 key inside a peer's raw-public-key SubjectPublicKeyInfo, or none.
std::optional<Key> key_of_spki(const gnutls_datum_t& d) {
    if (d.size != sizeof spki_prefix + 32 || std::memcmp(d.data, spki_prefix, sizeof spki_prefix) != 0) {
        return std::nullopt;
    }
    Key k;
    std::memcpy(k.data(), d.data + sizeof spki_prefix, 32);
    return k;
}

}  // namespace

Key public_key(const Key& secret) {
    Key pk;
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk.data(), sk, secret.data());
    sodium_memzero(sk, sizeof sk);
    return pk;
}

namespace detail {

using Token = std::array<std::uint8_t, 16>;

struct Socket {
    Socket(asio::io_context& io) : sock(io) {}
    asio::ip::udp::socket sock;
    Address local;
    bool v6 = false;
    bool gso = false;
    bool gro = false;
    int users = 0;  // connections that migrated onto this socket (extra sockets only)
    bool extra = false;
};

// A piece of written data that ngtcp2 may still point into.
struct Chunk {
    std::uint64_t offset;  // stream offset of data[0]
    Bytes data;
};

struct StreamState : std::enable_shared_from_this<StreamState> {
    std::shared_ptr<ConnState> conn;
    std::int64_t id = -1;

    // Sending: chunks from the oldest unacknowledged byte on.
    std::deque<Chunk> chunks;
    std::uint64_t acked = 0;    // bytes acknowledged (in order)
    std::uint64_t written = 0;  // bytes handed to ngtcp2
    std::uint64_t queued = 0;   // bytes accepted from the writer
    bool fin_queued = false;
    bool fin_written = false;
    bool send_shut = false;  // reset by us, stopped by peer, or connection gone
    std::string send_error;
    std::deque<std::pair<std::uint64_t, std::function<void(Result<void>)>>> writes;  // completes at that offset
    std::vector<std::function<void()>> stopped_waiters;
    bool send_done = false;  // everything acknowledged or stopped: the linger wait is over
    bool in_send_list = false;

    // Receiving.
    std::deque<Bytes> received;
    std::size_t received_front = 0;  // bytes of received.front() already taken
    bool fin_received = false;
    bool recv_shut = false;
    std::string recv_error;
    std::span<std::uint8_t> read_into;
    std::size_t read_filled = 0;  // bytes put straight into read_into by the receive batch under way
    std::function<void(Result<std::size_t>)> reader;

    bool closed = false;  // ngtcp2 closed the stream
    bool send_dropped = false;
    bool recv_dropped = false;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
    ~ConnState();
    std::shared_ptr<EndpointState> ep;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    Socket* socket = nullptr;
    ngtcp2_path_storage ps{};
    asio::steady_timer timer;
    std::optional<ngtcp2_tstamp> timer_at;             // when the armed timer fires
    bool expiry_posted = false;                        // an expiry that was due is queued for handling
    std::vector<std::shared_ptr<StreamState>> filled;  // readers given bytes in this batch, answered after it
    bool outgoing = false;
    Key expected{};  // dialer: the id dialed
    Key remote{};
    std::string alpn;
    std::string verify_error;
    bool handshake_done = false;
    bool confirmed = false;
    bool counted_handshake = true;  // counts toward the handshake cap until done or gone
    bool write_pending = false;
    bool gone = false;
    bool closing = false;  // in the closing or draining period
    Bytes close_packet;    // resent during the closing period
    std::optional<std::pair<std::uint64_t, std::string>> pending_close;
    std::vector<std::string> cids;  // routing keys
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::int64_t> send_list;
    std::deque<std::shared_ptr<StreamState>> incoming;
    std::function<void(Result<BiStream>)> acceptor;
    std::deque<std::function<void(Result<BiStream>)>> openers;
    std::deque<Path> path_events;
    std::function<void(std::optional<Path>)> path_waiter;
    std::vector<std::function<void(CloseInfo)>> close_waiters;
    std::function<void(Result<std::shared_ptr<ConnState>>)> on_handshake;  // dial attempts and accepts
    std::weak_ptr<Connection> handle;
    std::uint64_t path_id = 0;

    // Direct paths for a relayed connection.
    std::optional<Path> relay_path;  // the relay path it ran on, kept beside a direct one
    Token token{};                   // ours: a probe carrying it is for this connection
    std::optional<Token> peer_token;
    std::vector<Address> peer_candidates;
    asio::steady_timer probe_timer;
    bool probing = false;
    bool validating = false;  // a move to a direct path waits for its validation
    unsigned rounds = 0;
    std::chrono::steady_clock::time_point direct_heard{};
    std::deque<Bytes> datagrams;  // DATAGRAM frames to write

    mutable std::mutex snap_mu;
    Paths snap_paths;
    std::optional<CloseInfo> snap_closed;

    explicit ConnState(asio::io_context& io) : timer(io), probe_timer(io) {}
};

// One relay the endpoint logs in at, with the peers seen or dialed there.
struct Relay {
    std::string url;
    std::shared_ptr<relay::Client> client;
    bool home_candidate = false;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
    // Run by the endpoint thread alone: work it posts to itself then takes no lock and wakes nothing.
    asio::io_context io{1};
    std::thread thread;
    Key id{};
    std::uint8_t reset_secret[32];
    Options opt;
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_certificate_credentials_t keyless = nullptr;  // dial_without_key only
    std::vector<std::unique_ptr<Socket>> sockets;        // the bound ones first, in options order
    std::size_t bound_count = 0;
    std::unordered_map<std::string, std::shared_ptr<ConnState>, CidHash, std::equal_to<>> by_cid;
    std::set<std::shared_ptr<ConnState>> conns;
    std::deque<Incoming> incoming;
    std::function<void(Incoming)> acceptor;
    std::atomic<std::size_t> n_handshakes{0};
    std::atomic<std::size_t> n_conns{0};
    std::vector<std::uint8_t> recv_bufs;
    int nested_reads = 0;  // reads being served inside the completion of another (RecvStream::read_some)

    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    bool closing = false;  // endpoint thread: close has run
    std::mutex run_mu;
    bool stopped = false;  // under run_mu: no more work is taken
    mutable std::mutex alpn_mu;
    std::vector<std::string> alpns;

    // Relays (endpoint thread), the peer slots of the stand-in addresses, and the home relay's snapshot.
    unsigned char* sign_key = nullptr;  // sodium_malloc'd (locked, guarded); the relay logins' signing key
    std::vector<Relay> relays;
    std::vector<std::pair<std::uint32_t, Key>> relay_peers{{0, Key{}}};  // slot 0 stands for the relay itself
    std::map<std::pair<std::uint32_t, Key>, std::uint32_t> relay_peer_slots;
    std::vector<std::uint32_t> free_relay_peers;
    std::optional<std::size_t> home;
    std::vector<std::function<void()>> online_waiters;
    Token probe_token{};             // our relay address probes
    std::vector<Address> reflexive;  // how relays' UDP probes saw us
    std::map<Token, std::weak_ptr<ConnState>> by_token, by_peer_token;
    // Connections given relayed packets since the last write pass for them (see relay_received).
    std::set<std::shared_ptr<ConnState>> relay_touched;
    mutable std::mutex home_mu;
    std::optional<std::string> snap_home;

    ~EndpointState() {
        if (sign_key) sodium_free(sign_key);
        if (cred) gnutls_certificate_free_credentials(cred);
        if (keyless) gnutls_certificate_free_credentials(keyless);
        sodium_memzero(reset_secret, sizeof reset_secret);
    }

    // Runs `work` on the endpoint thread, or `refused` here when the endpoint has stopped.
    template <class W, class R>
    void run(W work, R refused) {
        std::unique_lock lock(run_mu);
        if (stopped) {
            lock.unlock();
            refused();
            return;
        }
        asio::post(io, std::move(work));
    }
};

inline ConnState::~ConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

}  // namespace detail

using namespace detail;

namespace {

asio::any_io_executor inline_executor() { return asio::system_executor(); }

CloseInfo close_info_of(ngtcp2_conn* conn, bool by_peer, const std::string& local_reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseInfo info;
    info.by_peer = by_peer;
    info.code = ccerr.error_code;
    info.reason = std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    std::string who = by_peer ? "closed by peer: " : "closed: ";
    if (!local_reason.empty()) {
        info.text = local_reason;
    } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        info.text = "idle timeout";
    } else if (info.application) {
        info.text = who + std::to_string(info.code) + (info.reason.empty() ? "" : " " + info.reason);
    } else if (info.code >= NGTCP2_CRYPTO_ERROR && info.code < NGTCP2_CRYPTO_ERROR + 256) {
        info.text = (by_peer ? "refused by peer: " : "refused: ") +
                    alert_text(static_cast<std::uint8_t>(info.code - NGTCP2_CRYPTO_ERROR));
    } else if (info.code == NGTCP2_CONNECTION_REFUSED) {
        info.text = by_peer ? "refused by peer: too many connections" : "refused: too many connections";
    } else {
        info.text =
            who + "transport error " + std::to_string(info.code) + (info.reason.empty() ? "" : " " + info.reason);
    }
    return info;
}

// --- sending -------------------------------------------------------------------------------------------------------

bool is_relay_address(const sockaddr* sa) {
    if (sa->sa_family != AF_INET6) return false;
    auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static constexpr std::uint8_t prefix[8] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
    return std::memcmp(b, prefix, 8) == 0;
}
bool is_relay_address(const Address& a) { return is_relay_address(a.data()); }

Address relay_address(std::uint32_t relay, std::uint32_t peer) {
    asio::ip::address_v6::bytes_type b{};
    b[0] = 0x01;
    for (int i = 0; i < 4; i++) {
        b[8 + i] = static_cast<std::uint8_t>(relay >> (24 - 8 * i));
        b[12 + i] = static_cast<std::uint8_t>(peer >> (24 - 8 * i));
    }
    return Address(asio::ip::address_v6(b), 1);
}

std::pair<std::uint32_t, std::uint32_t> relay_slots(const sockaddr* sa) {
    auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    std::uint32_t r = 0, p = 0;
    for (int i = 0; i < 4; i++) {
        r = (r << 8) | b[8 + i];
        p = (p << 8) | b[12 + i];
    }
    return {r, p};
}

// The peer slots are the state a stranger on a relay can make us keep: one per (relay, id) that sent us anything.
// When they run out, those no connection uses are given back, so ids that sent a datagram and went away cannot
// lock newcomers out.
constexpr std::size_t max_relay_peers = 4096;
constexpr std::uint32_t no_relay = UINT32_MAX;

void free_unused_relay_peers(EndpointState& ep) {
    std::set<std::uint32_t> used;
    auto mark = [&](const sockaddr* sa) {
        if (is_relay_address(sa)) used.insert(relay_slots(sa).second);
    };
    for (auto& c : ep.conns) {
        if (c->conn) mark(ngtcp2_conn_get_path(c->conn)->remote.addr);
        if (c->relay_path) mark(c->relay_path->remote.data());
    }
    for (std::uint32_t i = 1; i < ep.relay_peers.size(); i++) {
        if (used.count(i) || ep.relay_peers[i].first == no_relay) continue;
        ep.relay_peer_slots.erase(ep.relay_peers[i]);
        ep.relay_peers[i].first = no_relay;
        ep.free_relay_peers.push_back(i);
    }
}

std::optional<std::uint32_t> relay_peer_slot(EndpointState& ep, std::uint32_t relay, const Key& peer) {
    auto key = std::make_pair(relay, peer);
    auto found = ep.relay_peer_slots.find(key);
    if (found != ep.relay_peer_slots.end()) return found->second;
    if (ep.free_relay_peers.empty() && ep.relay_peers.size() > max_relay_peers) free_unused_relay_peers(ep);
    std::uint32_t slot;
    if (!ep.free_relay_peers.empty()) {
        slot = ep.free_relay_peers.back();
        ep.free_relay_peers.pop_back();
        ep.relay_peers[slot] = key;
    } else if (ep.relay_peers.size() <= max_relay_peers) {
        slot = static_cast<std::uint32_t>(ep.relay_peers.size());
        ep.relay_peers.push_back(key);
    } else {
        return std::nullopt;
    }
    ep.relay_peer_slots.emplace(key, slot);
    return slot;
}

// A relay path's packets, each a SEND through its relay's client.
void send_relayed(EndpointState& ep, const sockaddr* remote, const std::uint8_t* data, std::size_t len,
                  std::size_t segment) {
    auto [r, p] = relay_slots(remote);
    if (r >= ep.relays.size() || p == 0 || p >= ep.relay_peers.size() || ep.relay_peers[p].first != r) return;
    auto& client = ep.relays[r].client;
    if (!client) return;
    for (std::size_t off = 0; off < len; off += segment) {
        client->send(ep.relay_peers[p].second, std::span(data + off, std::min(segment, len - off)));
    }
}

Socket* socket_for(EndpointState& ep, const Address& to);

void send_packets(EndpointState& ep, Socket& given, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                  std::size_t segment) {
    if (is_relay_address(path.remote.addr)) return send_relayed(ep, path.remote.addr, data, len, segment);
    // A connection that came over a relay has no socket of the peer's family yet when it first goes direct.
    Socket* chosen = &given;
    if (given.v6 != (path.remote.addr->sa_family == AF_INET6)) {
        chosen = socket_for(ep, to_address(path.remote.addr));
        if (!chosen) return;
    }
    Socket& s = *chosen;
    // One sendmsg per run of equal segments with UDP_SEGMENT, else one per packet. Any failure (EPERM from a
    // firewall, EAGAIN on a full buffer) loses the packets; QUIC's loss recovery resends what mattered.
    auto one = [&](const std::uint8_t* p, std::size_t n, std::size_t seg) -> int {
        msghdr msg{};
        iovec iov{const_cast<std::uint8_t*>(p), n};
        msg.msg_name = path.remote.addr;
        msg.msg_namelen = path.remote.addrlen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))]{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        std::size_t used = 0;
        const sockaddr* local = path.local.addr;
        if (local->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(local);
            cm->cmsg_level = IPPROTO_IP;
            cm->cmsg_type = IP_PKTINFO;
            cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo pi{};
            pi.ipi_spec_dst = sin->sin_addr;
            std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
            used += CMSG_SPACE(sizeof(in_pktinfo));
        } else {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(local);
            cm->cmsg_level = IPPROTO_IPV6;
            cm->cmsg_type = IPV6_PKTINFO;
            cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo pi{};
            pi.ipi6_addr = sin6->sin6_addr;
            std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
            used += CMSG_SPACE(sizeof(in6_pktinfo));
        }
        if (seg && seg < n) {
            cm = CMSG_NXTHDR(&msg, cm);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t v = static_cast<std::uint16_t>(seg);
            std::memcpy(CMSG_DATA(cm), &v, sizeof v);
            used += CMSG_SPACE(sizeof(std::uint16_t));
        }
        msg.msg_controllen = used;
        ssize_t r;
        do {
            r = ::sendmsg(s.sock.native_handle(), &msg, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? errno : 0;
    };
    if (s.gso && segment < len) {
        int e = one(data, len, segment);
        if (e == EIO || e == EINVAL || e == EOPNOTSUPP) {
            s.gso = false;  // the device cannot segment: send them one by one from now on
        } else {
            return;
        }
    }
    for (std::size_t off = 0; off < len; off += segment) {
        int e = one(data + off, std::min(segment, len - off), 0);
        if (e == EAGAIN) return;  // the socket buffer is full: the rest is lost too
    }
    (void)ep;
}

// --- direct paths ---------------------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr std::string_view path_ping = "zelk-path?", path_pong = "zelk-path!";
constexpr std::size_t probe_bytes = 10 + 16;
constexpr std::size_t max_candidates = 16;
constexpr std::uint8_t candidates_kind = 'C';

// A non-QUIC datagram (a probe, an answer) from `s` at `local` to `to`.
void send_raw(EndpointState& ep, Socket& s, const Address& local, const Address& to, std::span<const std::uint8_t> b) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, local.data(), local.size(), to.data(), to.size(), nullptr);
    send_packets(ep, s, ps.path, b.data(), b.size(), b.size());
}

void send_probe(EndpointState& ep, const Address& to, std::string_view magic, const Token& token) {
    Socket* s = socket_for(ep, to);
    if (!s) return;
    std::uint8_t b[probe_bytes];
    std::memcpy(b, magic.data(), 10);
    std::memcpy(b + 10, token.data(), 16);
    send_raw(ep, *s, s->local, to, b);
}

// The interface addresses (no link-local IPv6) with the port of the bound socket of their family, loopback last.
std::vector<Address> interface_addresses(const std::vector<Address>& bound) {
    std::optional<std::uint16_t> port4, port6;
    for (auto& a : bound) {
        if (a.address().is_v4() && !port4) port4 = a.port();
        if (a.address().is_v6() && !port6) port6 = a.port();
    }
    std::vector<Address> out, loop;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        Address a;
        if (i->ifa_addr->sa_family == AF_INET && port4) {
            a = to_address(i->ifa_addr);
            a.port(*port4);
        } else if (i->ifa_addr->sa_family == AF_INET6 && port6) {
            a = to_address(i->ifa_addr);
            if (a.address().to_v6().is_link_local()) continue;
            a = Address(asio::ip::address_v6(a.address().to_v6().to_bytes()), *port6);  // without a scope id
        } else {
            continue;
        }
        auto& into = a.address().is_loopback() ? loop : out;
        if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
    }
    freeifaddrs(list);
    out.insert(out.end(), loop.begin(), loop.end());
    return out;
}

bool usable_candidate(const Address& a) {
    auto ip = a.address();
    if (a.port() == 0 || ip.is_unspecified() || ip.is_multicast() || is_relay_address(a)) return false;
    return !(ip.is_v6() && (ip.to_v6().is_link_local() || ip.to_v6().is_v4_mapped()));
}

// Ours: the sockets bound to an address of their own, the interface addresses, and the relays' view of us.
std::vector<Address> own_candidates(const EndpointState& ep) {
    std::vector<Address> bound, out;
    for (std::size_t i = 0; i < ep.bound_count; i++) bound.push_back(ep.sockets[i]->local);
    auto add = [&](const Address& a) {
        if (usable_candidate(a) && out.size() < max_candidates && std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    };
    for (auto& a : bound) add(a);
    for (auto& a : ep.reflexive) add(a);
    for (auto& a : interface_addresses(bound)) add(a);
    return out;
}

// 'C' | our token (16) | count (1) | count x (family 4 or 6 (1) | address (4 or 16) | port (2, big-endian)).
Bytes candidates_frame(const EndpointState& ep, const ConnState& c) {
    auto candidates = own_candidates(ep);
    Bytes out{candidates_kind};
    out.insert(out.end(), c.token.begin(), c.token.end());
    out.push_back(static_cast<std::uint8_t>(candidates.size()));
    for (auto& a : candidates) {
        if (a.address().is_v4()) {
            out.push_back(4);
            auto b = a.address().to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            out.push_back(6);
            auto b = a.address().to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port()));
    }
    return out;
}

void on_candidates(ConnState& c, const std::uint8_t* data, std::size_t len) {
    if (len < 18 || data[0] != candidates_kind) return;
    Token token;
    std::memcpy(token.data(), data + 1, 16);
    std::size_t count = data[17], at = 18;
    std::vector<Address> candidates;
    for (std::size_t i = 0; i < count && candidates.size() < max_candidates; i++) {
        if (at >= len) return;
        std::uint8_t family = data[at++];
        std::size_t n = family == 4 ? 4 : family == 6 ? 16 : 0;
        if (n == 0 || at + n + 2 > len) return;
        Address a;
        if (n == 4) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), data + at, 4);
            a = Address(asio::ip::address_v4(b), 0);
        } else {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), data + at, 16);
            a = Address(asio::ip::address_v6(b), 0);
        }
        at += n;
        a.port(static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]));
        at += 2;
        if (usable_candidate(a)) candidates.push_back(a);
    }
    auto& ep = *c.ep;
    if (c.peer_token != token) {
        // A token is the first claimant's: a peer cannot take over the answers meant for another connection.
        auto taken = ep.by_peer_token.find(token);
        if (taken != ep.by_peer_token.end() && !taken->second.expired()) return;
        if (c.peer_token) {
            auto old = ep.by_peer_token.find(*c.peer_token);
            if (old != ep.by_peer_token.end() && old->second.lock().get() == &c) ep.by_peer_token.erase(old);
        }
        c.peer_token = token;
        ep.by_peer_token[token] = c.weak_from_this();
    }
    c.peer_candidates = std::move(candidates);
}

void forget_tokens(ConnState& c) {
    auto& ep = *c.ep;
    c.probe_timer.cancel();
    auto mine = [&](std::map<Token, std::weak_ptr<ConnState>>& map, const Token& t) {
        auto found = map.find(t);
        if (found != map.end() && found->second.lock().get() == &c) map.erase(found);
    };
    if (c.probing) mine(ep.by_token, c.token);
    if (c.peer_token) mine(ep.by_peer_token, *c.peer_token);
}

void schedule_write(const std::shared_ptr<ConnState>& c);
void write_pass(const std::shared_ptr<ConnState>& c);
void update_snapshot(ConnState& c);

// The dialer, on an answer from a candidate of its relayed connection: that path is tried, and taken once ngtcp2
// has validated it. On a direct path, the answer says the path still works.
void on_pong(const std::shared_ptr<ConnState>& c, const Address& local, const Address& remote) {
    if (c->gone || c->closing || !c->confirmed) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(c->conn);
    if (!is_relay_address(p->remote.addr)) {
        if (to_address(p->remote.addr) == remote) c->direct_heard = Clock::now();
        return;
    }
    if (!c->outgoing || c->validating) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, local.data(), local.size(), remote.data(), remote.size(), nullptr);
    if (ngtcp2_conn_initiate_migration(c->conn, &ps.path, now_ts()) != 0) return;
    c->validating = true;
    c->direct_heard = Clock::now();
    write_pass(c);
}

void back_to_relay(const std::shared_ptr<ConnState>& c) {
    auto& rp = *c->relay_path;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, rp.local.data(), rp.local.size(), rp.remote.data(), rp.remote.size(), nullptr);
    if (ngtcp2_conn_initiate_immediate_migration(c->conn, &ps.path, now_ts()) != 0) return;
    c->validating = false;
    update_snapshot(*c);
    write_pass(c);
}

void arm_probe(const std::shared_ptr<ConnState>& c);

void probe_round(const std::shared_ptr<ConnState>& c) {
    auto& ep = *c->ep;
    if (c->confirmed) {
        const ngtcp2_path* p = ngtcp2_conn_get_path(c->conn);
        if (is_relay_address(p->remote.addr)) {
            if (c->rounds % 4 == 0 && c->datagrams.size() < 4) {
                c->datagrams.push_back(candidates_frame(ep, *c));
                schedule_write(c);
            }
            if (c->peer_token) {
                for (auto& a : c->peer_candidates) send_probe(ep, a, path_ping, *c->peer_token);
            }
        } else if (c->outgoing && c->peer_token) {
            send_probe(ep, to_address(p->remote.addr), path_ping, *c->peer_token);
            if (Clock::now() - c->direct_heard > ep.opt.direct_silence) back_to_relay(c);
        }
        c->rounds++;
    }
    arm_probe(c);
}

void arm_probe(const std::shared_ptr<ConnState>& c) {
    c->probe_timer.expires_after(c->ep->opt.probe_interval);
    c->probe_timer.async_wait([w = c->weak_from_this()](const asio::error_code& e) {
        auto c = w.lock();
        if (e || !c || c->gone || c->closing) return;
        probe_round(c);
    });
}

void start_probing(const std::shared_ptr<ConnState>& c) {
    if (c->probing) return;
    c->probing = true;
    randombytes_buf(c->token.data(), c->token.size());
    c->ep->by_token[c->token] = c;
    probe_round(c);
}

// A probe, an answer or a relay's address answer; false for anything else (QUIC).
bool take_probe(EndpointState& ep, Socket& s, const Address& local, const Address& remote, const std::uint8_t* data,
                std::size_t len) {
    std::string_view d(reinterpret_cast<const char*>(data), len);
    if (d.starts_with(relay::probe_ok_magic)) {
        auto answer = relay::read_probe_answer(d);
        if (!answer || answer->token != ep.probe_token) return true;
        auto text = answer->address;
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return true;
        auto host = text.substr(0, colon);
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        asio::error_code e;
        auto ip = asio::ip::make_address(host, e);
        unsigned long port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
        if (e || port == 0 || port > 65535) return true;
        Address a(ip, static_cast<std::uint16_t>(port));
        if (std::find(ep.reflexive.begin(), ep.reflexive.end(), a) == ep.reflexive.end() && ep.reflexive.size() < 4)
            ep.reflexive.push_back(a);
        return true;
    }
    bool ping = d.starts_with(path_ping), pong = d.starts_with(path_pong);
    if (!ping && !pong) return false;
    if (len != probe_bytes) return true;
    Token token;
    std::memcpy(token.data(), data + 10, 16);
    auto& map = ping ? ep.by_token : ep.by_peer_token;
    auto found = map.find(token);
    if (found == map.end()) return true;
    auto c = found->second.lock();
    if (!c || c->gone || c->closing) return true;
    if (ping) {
        std::uint8_t b[probe_bytes];
        std::memcpy(b, path_pong.data(), 10);
        std::memcpy(b + 10, token.data(), 16);
        send_raw(ep, s, local, remote, b);
    } else {
        on_pong(c, local, remote);
    }
    return true;
}

// Asks a relay, by UDP from each socket of its family, how it sees us.
void probe_reflexive(EndpointState& ep, relay::Client& client) {
    auto server = client.server();
    if (!server) return;
    Address to(server->address(), server->port());
    auto request = relay::probe_request(ep.probe_token);
    for (std::size_t i = 0; i < ep.bound_count; i++) {
        auto& s = *ep.sockets[i];
        if (s.sock.is_open() && s.v6 == to.address().is_v6()) {
            send_raw(ep, s, s.local, to,
                     std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
        }
    }
}

void finish_conn(const std::shared_ptr<ConnState>& c, CloseInfo info);
void update_timer(const std::shared_ptr<ConnState>& c);
void update_snapshot(ConnState& c);

// A write completes once at most this many of the stream's bytes up to its end wait to go into packets: a writer
// that waits for each write then prepares its next while these go out, and the stream does not run dry between
// writes. What waits stays bounded by this plus one write.
constexpr std::uint64_t send_ahead = 256 * 1024;

void complete_writes(StreamState& st) {
    while (!st.writes.empty() && st.writes.front().first <= st.written + send_ahead) {
        auto cb = std::move(st.writes.front().second);
        st.writes.pop_front();
        cb(Result<void>());
    }
}

void fail_send(StreamState& st, const std::string& text) {
    if (!st.send_shut) {
        st.send_shut = true;
        st.send_error = text;
    }
    auto writes = std::move(st.writes);
    st.writes.clear();
    for (auto& [off, cb] : writes) cb(common::fail(st.send_error));
}

void serve_reader(StreamState& st);

void send_finished(StreamState& st) {
    st.send_done = true;
    auto waiters = std::move(st.stopped_waiters);
    st.stopped_waiters.clear();
    for (auto& w : waiters) w();
}

void fail_recv(StreamState& st, const std::string& text) {
    if (st.fin_received) {
        // Every byte is here: the reader takes them and then the end, whatever happens to the connection.
        serve_reader(st);
        return;
    }
    if (!st.recv_shut) {
        st.recv_shut = true;
        st.recv_error = text;
    }
    if (st.reader && st.read_filled > 0) {
        serve_reader(st);  // what came before the end is the reader's; the next read fails
        return;
    }
    if (st.reader) {
        auto r = std::move(st.reader);
        st.reader = nullptr;
        r(common::fail(st.recv_error));
    }
}

// Gives the waiting reader what is there, extending the peer's windows by what it took.
void serve_reader(StreamState& st) {
    if (!st.reader) return;
    if (st.recv_shut && st.received.empty() && st.read_filled == 0) {
        fail_recv(st, st.recv_error);
        return;
    }
    std::size_t n = st.read_filled, queued = 0;
    while (n < st.read_into.size() && !st.received.empty()) {
        Bytes& front = st.received.front();
        std::size_t take = std::min(st.read_into.size() - n, front.size() - st.received_front);
        std::memcpy(st.read_into.data() + n, front.data() + st.received_front, take);
        n += take;
        queued += take;
        st.received_front += take;
        if (st.received_front == front.size()) {
            st.received.pop_front();
            st.received_front = 0;
        }
    }
    if (n == 0 && !st.fin_received) return;
    auto r = std::move(st.reader);
    st.reader = nullptr;
    st.read_filled = 0;
    auto& c = *st.conn;
    if (queued > 0 && c.conn && !c.gone) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, st.id, queued);
        ngtcp2_conn_extend_max_offset(c.conn, queued);
        schedule_write(st.conn);
    }
    r(Result<std::size_t>(n));
}

std::shared_ptr<StreamState> make_stream(const std::shared_ptr<ConnState>& c, std::int64_t id) {
    auto st = std::make_shared<StreamState>();
    st->conn = c;
    st->id = id;
    c->streams[id] = st;
    ngtcp2_conn_set_stream_user_data(c->conn, id, st.get());
    return st;
}

BiStream halves(const std::shared_ptr<StreamState>& st) {
    return BiStream{std::make_shared<SendStream>(st), std::make_shared<RecvStream>(st)};
}

void serve_openers(const std::shared_ptr<ConnState>& c) {
    while (!c->openers.empty() && !c->gone && !c->closing) {
        std::int64_t id;
        int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
        auto cb = std::move(c->openers.front());
        c->openers.pop_front();
        if (rv != 0) {
            cb(common::fail(std::string("could not open a stream: ") + ngtcp2_strerror(rv)));
            continue;
        }
        cb(halves(make_stream(c, id)));
    }
}

void serve_acceptor(const std::shared_ptr<ConnState>& c) {
    if (!c->acceptor || c->incoming.empty()) return;
    auto cb = std::move(c->acceptor);
    c->acceptor = nullptr;
    auto st = std::move(c->incoming.front());
    c->incoming.pop_front();
    cb(halves(st));
}

// --- connection lifetime -------------------------------------------------------------------------------------------

void unroute(ConnState& c) {
    auto& ep = *c.ep;
    for (auto& k : c.cids) {
        auto it = ep.by_cid.find(k);
        if (it != ep.by_cid.end() && it->second.get() == &c) ep.by_cid.erase(it);
    }
    c.cids.clear();
}

void release_handshake_slot(ConnState& c) {
    if (c.counted_handshake) {
        c.counted_handshake = false;
        c.ep->n_handshakes--;
    }
}

// The connection is over for its users: fail every wait, keep routing only for the closing/draining period.
void finish_conn(const std::shared_ptr<ConnState>& c, CloseInfo info) {
    if (c->gone) return;
    c->gone = true;
    release_handshake_slot(*c);
    {
        std::lock_guard lock(c->snap_mu);
        c->snap_closed = info;
    }
    if (c->on_handshake) {
        auto cb = std::move(c->on_handshake);
        c->on_handshake = nullptr;
        cb(common::fail(info.text));
    }
    for (auto& [id, st] : c->streams) {
        fail_send(*st, info.text);
        fail_recv(*st, info.text);
        send_finished(*st);
    }
    for (auto& st : c->incoming) {
        fail_send(*st, info.text);
        fail_recv(*st, info.text);
    }
    c->incoming.clear();
    if (c->acceptor) {
        auto cb = std::move(c->acceptor);
        c->acceptor = nullptr;
        cb(common::fail(info.text));
    }
    auto openers = std::move(c->openers);
    c->openers.clear();
    for (auto& o : openers) o(common::fail(info.text));
    if (c->path_waiter) {
        auto w = std::move(c->path_waiter);
        c->path_waiter = nullptr;
        w(std::nullopt);
    }
    auto waiters = std::move(c->close_waiters);
    c->close_waiters.clear();
    for (auto& w : waiters) w(info);
}

// Drops the connection from the endpoint altogether.
void remove_conn(const std::shared_ptr<ConnState>& c) {
    auto& ep = *c->ep;
    c->timer.cancel();
    forget_tokens(*c);
    unroute(*c);
    if (ep.conns.erase(c)) ep.n_conns--;
    if (c->socket && c->socket->extra && --c->socket->users == 0) {
        asio::error_code ignored;
        c->socket->sock.close(ignored);
    }
    // Streams point back at the connection; break the cycle now that nobody will route to it.
    auto streams = std::move(c->streams);
    c->streams.clear();
    for (auto& [id, st] : streams) ngtcp2_conn_set_stream_user_data(c->conn, id, nullptr);
}

void linger_then_remove(const std::shared_ptr<ConnState>& c) {
    c->closing = true;
    ngtcp2_duration pto = c->conn ? ngtcp2_conn_get_pto(c->conn) : NGTCP2_SECONDS;
    c->timer.expires_after(std::chrono::nanoseconds(3 * pto));
    c->timer.async_wait([c](const asio::error_code& e) {
        if (!e) remove_conn(c);
    });
}

// Sends CONNECTION_CLOSE with `ccerr` and enters the closing period.
void close_now(const std::shared_ptr<ConnState>& c, const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
    if (c->closing) return;
    std::uint8_t buf[max_udp_payload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0) {
        c->close_packet.assign(buf, buf + n);
        send_packets(*c->ep, *c->socket, ps.path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
    finish_conn(c, std::move(info));
    linger_then_remove(c);
}

void close_application(const std::shared_ptr<ConnState>& c, std::uint64_t code, const std::string& reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    CloseInfo info;
    info.application = true;
    info.code = code;
    info.reason = reason;
    info.text = "closed: " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    close_now(c, ccerr, info);
}

// A fatal library error from read, write or expiry.
void on_conn_error(const std::shared_ptr<ConnState>& c, int rv) {
    if (c->closing || c->gone) return;
    if (rv == NGTCP2_ERR_DRAINING) {
        finish_conn(c, close_info_of(c->conn, true, ""));
        linger_then_remove(c);
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        CloseInfo info;
        info.text = rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timed out";
        finish_conn(c, info);
        remove_conn(c);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        CloseInfo info;
        info.text = "connection dropped";
        finish_conn(c, info);
        remove_conn(c);
        return;
    }
    ngtcp2_connection_close_error ccerr;
    std::string text;
    if (rv == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(c->conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        text = !c->verify_error.empty() ? c->verify_error : "handshake failed: " + alert_text(alert);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        text = !c->verify_error.empty() ? c->verify_error : std::string("connection error: ") + ngtcp2_strerror(rv);
    }
    CloseInfo info;
    info.code = ccerr.error_code;
    info.text = text;
    close_now(c, ccerr, info);
}

// --- ngtcp2 callbacks ----------------------------------------------------------------------------------------------

ConnState& state_of(void* user_data) { return *static_cast<ConnState*>(user_data); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    auto& c = state_of(ud);
    cid->datalen = len;
    randombytes_buf(cid->data, len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret, sizeof c.ep->reset_secret, cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto k = cid_key(*cid);
    c.cids.push_back(k);
    c.ep->by_cid[k] = c.shared_from_this();
    return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto& c = state_of(ud);
    auto k = cid_key(*cid);
    auto it = c.ep->by_cid.find(k);
    if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
    std::erase(c.cids, k);
    return 0;
}

int cb_handshake_completed(ngtcp2_conn* conn, void* ud) {
    auto& c = state_of(ud);
    const std::uint8_t* proto = nullptr;
    gnutls_datum_t alpn;
    if (gnutls_alpn_get_selected_protocol(c.tls, &alpn) == 0) {
        c.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    }
    (void)proto;
    c.handshake_done = true;
    // A server's handshake is confirmed when it completes (RFC 9001, 4.1.2); ngtcp2 calls back only the client.
    if (ngtcp2_conn_is_server(conn)) c.confirmed = true;
    return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    on_candidates(state_of(ud), data, len);
    return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res, void* ud) {
    auto& c = state_of(ud);
    c.validating = false;
    if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) c.direct_heard = Clock::now();
    return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto& c = state_of(ud);
    c.confirmed = true;
    return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void* sud) {
    auto& c = state_of(ud);
    StreamState* st = static_cast<StreamState*>(sud);
    if (!st) {
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        st = it->second.get();
    }
    if (st->recv_dropped || st->recv_shut) {
        // Nobody will read it: give the window back at once so the connection does not stall.
        ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
        ngtcp2_conn_extend_max_offset(c.conn, len);
    } else if (len > 0) {
        // A waiting reader takes the bytes straight into its buffer (its window moves with them), and is answered
        // once the batch is in, so a fast sender costs neither a copy nor an answer per packet. A reader whose
        // buffer fills is answered at once; the read its completion starts waits at once (see read_some) and takes
        // the rest of the packet.
        while (len > 0 && st->reader && st->received.empty() && st->read_filled < st->read_into.size()) {
            std::size_t take = std::min(len, st->read_into.size() - st->read_filled);
            std::memcpy(st->read_into.data() + st->read_filled, data, take);
            if (st->read_filled == 0) c.filled.push_back(st->shared_from_this());
            st->read_filled += take;
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, take);
            ngtcp2_conn_extend_max_offset(c.conn, take);
            data += take;
            len -= take;
            if (st->read_filled == st->read_into.size()) serve_reader(*st);
        }
        // Frames are small; gather them into blocks of up to 64 KiB so that a fast sender costs no allocation per
        // packet. A block grows with what arrived (at most twice that), so unread memory stays within the windows.
        if (len > 0) {
            if (st->received.empty() || st->received.back().size() >= 64 * 1024) st->received.emplace_back();
            st->received.back().insert(st->received.back().end(), data, data + len);
        }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    if (st->read_filled == 0 || st->read_filled == st->read_into.size() || st->fin_received) serve_reader(*st);
    return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud) {
    auto* st = static_cast<StreamState*>(sud);
    if (!st) return 0;
    // ngtcp2 reports acknowledgements in order; chunks wholly below the acknowledged end are free to go.
    st->acked = std::max(st->acked, offset + len);
    while (!st->chunks.empty() && st->chunks.front().offset + st->chunks.front().data.size() <= st->acked) {
        st->chunks.pop_front();
    }
    if (st->fin_written && st->acked >= st->queued) send_finished(*st);
    return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    auto& c = state_of(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto st = make_stream(c.shared_from_this(), id);
    c.incoming.push_back(st);
    serve_acceptor(c.shared_from_this());
    return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void* sud) {
    auto& c = state_of(ud);
    auto* st = static_cast<StreamState*>(sud);
    if (st) {
        st->closed = true;
        std::string text = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                               ? "stream closed (code " + std::to_string(code) + ")"
                               : "stream closed";
        if (!st->fin_received) fail_recv(*st, text);
        fail_send(*st, st->send_error.empty() ? text : st->send_error);
        send_finished(*st);
        st->chunks.clear();  // ngtcp2 is done with the stream
        ngtcp2_conn_set_stream_user_data(conn, id, nullptr);
    }
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    c.streams.erase(id);
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*, void* sud) {
    if (auto* st = static_cast<StreamState*>(sud)) {
        st->received.clear();
        st->received_front = 0;
        st->read_filled = 0;
        st->fin_received = false;
        fail_recv(*st, "stream reset by peer (code " + std::to_string(code) + ")");
    }
    return 0;
}

int cb_extend_stream(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void* sud) {
    auto& c = state_of(ud);
    auto* st = static_cast<StreamState*>(sud);
    if (st && !st->in_send_list && (st->written < st->queued || (st->fin_queued && !st->fin_written))) {
        st->in_send_list = true;
        c.send_list.push_back(id);
    }
    return 0;
}

int cb_extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
    auto& c = state_of(ud);
    // Opening from inside a callback is allowed; the write pass picks the streams up.
    asio::post(c.ep->io, [w = c.weak_from_this()] {
        if (auto c = w.lock()) serve_openers(c);
    });
    return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// Checks the peer's raw public key: an Ed25519 SubjectPublicKeyInfo, and for the dialer the id it dialed.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<ConnState*>(ref->user_data);
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
        c.verify_error = "handshake failed: the peer sent no raw public key";
        return -1;
    }
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
    std::optional<Key> key = (list && n == 1) ? key_of_spki(list[0]) : std::nullopt;
    if (!key) {
        c.verify_error = "handshake failed: the peer's key is not an Ed25519 key";
        return -1;
    }
    if (c.outgoing && sodium_memcmp(key->data(), c.expected.data(), 32) != 0) {
        c.verify_error = "handshake failed: the peer's key is not the dialed id";
        return -1;
    }
    c.remote = *key;
    return 0;
}

ngtcp2_callbacks make_callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.extend_max_stream_data = cb_extend_stream;
    cb.extend_max_local_streams_bidi = cb_extend_local_bidi;
    cb.recv_datagram = cb_recv_datagram;
    cb.path_validation = cb_path_validation;
    return cb;
}

// Over a relay every acknowledgement is a frame through two TLS links and the relay's queue; a connection that starts
// on a relay path acknowledges every 32 ack-eliciting packets (or after the peer's ack delay) instead of every 2.
constexpr std::size_t relayed_ack_thresh = 32;

void fill_settings(const EndpointState& ep, ngtcp2_settings& s, ngtcp2_transport_params& p, bool relayed) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.max_tx_udp_payload_size = max_udp_payload;
    if (relayed) s.ack_thresh = relayed_ack_thresh;
    s.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(ep.opt.handshake_timeout).count();
    // No automatic window growth: the window moves only as the reader takes bytes.
    s.max_window = ep.opt.connection_window;
    s.max_stream_window = ep.opt.stream_window;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = ep.opt.stream_window;
    p.initial_max_stream_data_bidi_remote = ep.opt.stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = ep.opt.connection_window;
    p.initial_max_streams_bidi = ep.opt.max_streams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(ep.opt.idle_timeout).count();
    p.active_connection_id_limit = 8;
    p.max_datagram_frame_size = 1200;  // the candidates of a relayed connection
}

// A TLS session with our raw key; the server takes the ALPN list of this moment.
bool make_tls(EndpointState& ep, ConnState& c, bool client) {
    unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                     GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&c.tls, flags) != 0) return false;
    int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_server_session(c.tls);
    if (rv != 0) return false;
    if (gnutls_priority_set_direct(c.tls, tls_priority, nullptr) != 0) return false;
    auto cred = client && ep.keyless ? ep.keyless : ep.cred;
    if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
    c.ref.get_conn = get_conn;
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    gnutls_session_set_verify_function(c.tls, verify_peer);
    std::vector<std::string> protos;
    if (client) {
        protos.push_back(c.alpn);
    } else {
        gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
        std::lock_guard lock(ep.alpn_mu);
        protos = ep.alpns;
    }
    std::vector<gnutls_datum_t> d;
    for (auto& p : protos) {
        d.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    if (d.empty()) {
        // No ALPN accepted at all: offer one nobody asks for, so MANDATORY still refuses with alert 120.
        static std::string none = "\x01";
        d.push_back({reinterpret_cast<unsigned char*>(none.data()), 1});
    }
    if (gnutls_alpn_set_protocols(c.tls, d.data(), static_cast<unsigned>(d.size()), GNUTLS_ALPN_MANDATORY) != 0) {
        return false;
    }
    if (client) gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, "zelk", 4);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    // Pings keep a quiet connection open for as long as the peer answers; only a silent peer times out.
    ngtcp2_conn_set_keep_alive_timeout(
        c.conn, std::chrono::duration_cast<std::chrono::nanoseconds>(ep.opt.idle_timeout).count() / 3);
    return true;
}

void update_snapshot(ConnState& c) {
    if (!c.conn || !c.handshake_done) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(c.conn);
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c.conn, &stat);
    Address local = to_address(p->local.addr), remote = to_address(p->remote.addr);
    bool relayed = is_relay_address(remote);
    std::optional<Path> changed;
    {
        std::lock_guard lock(c.snap_mu);
        bool same = !c.snap_paths.paths.empty() && c.snap_paths.paths.back().local == local &&
                    c.snap_paths.paths.back().remote == remote;
        if (!same) {
            Path now;
            if (relayed && c.relay_path && c.relay_path->local == local && c.relay_path->remote == remote) {
                now = *c.relay_path;  // back on the relay path it had
            } else {
                std::optional<std::string> relay;
                if (relayed) {
                    auto r = relay_slots(remote.data()).first;
                    if (r < c.ep->relays.size()) relay = c.ep->relays[r].url;
                }
                now = Path{++c.path_id, local, remote, std::move(relay), {}};
            }
            if (relayed) c.relay_path = now;
            c.snap_paths.paths.clear();
            if (!relayed && c.relay_path) c.snap_paths.paths.push_back(*c.relay_path);
            c.snap_paths.paths.push_back(now);
            c.snap_paths.selected = now.id;
            changed = now;
        }
        // The selected path is the last one listed.
        c.snap_paths.paths.back().rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
        if (changed) changed->rtt = c.snap_paths.paths.back().rtt;
    }
    if (changed && c.path_id > 1) {
        // The first path is the one the connection was made on; later ones are migrations.
        c.path_events.push_back(*changed);
        if (c.path_waiter) {
            auto w = std::move(c.path_waiter);
            c.path_waiter = nullptr;
            auto e = c.path_events.front();
            c.path_events.pop_front();
            w(e);
        }
    }
}

// After each read: deliver the handshake, run a deferred close once confirmed.
void after_progress(const std::shared_ptr<ConnState>& c) {
    if (c->gone) return;
    if (c->handshake_done) {
        release_handshake_slot(*c);
        // The snapshot follows each write pass, once a receive batch; the first is taken before the handshake is
        // delivered, so the new connection's paths are there for its first reader.
        if (c->on_handshake) update_snapshot(*c);
        if (c->relay_path && !c->probing && c->ep->opt.relay.enabled) start_probing(c);
        if (c->on_handshake) {
            auto cb = std::move(c->on_handshake);
            c->on_handshake = nullptr;
            cb(c);
        }
    }
    if (c->confirmed && c->pending_close && !c->closing) {
        auto [code, reason] = *c->pending_close;
        close_application(c, code, reason);
    }
}

void write_pass(const std::shared_ptr<ConnState>& c) {
    for (auto& st : std::exchange(c->filled, {})) serve_reader(*st);
    c->write_pending = false;
    if (c->gone || c->closing || !c->conn) return;
    update_snapshot(*c);
    auto& ep = *c->ep;
    static thread_local std::vector<std::uint8_t> buf(max_udp_payload * max_gso_segments);
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    std::size_t used = 0, segment = 0;
    std::size_t limit = std::min<std::size_t>(
        max_gso_segments, std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c->conn) / max_udp_payload));
    std::size_t packets = 0;
    // The path the packets gathered so far were written for: ngtcp2 writes a probe of a new path (PATH_CHALLENGE)
    // between packets of the current one, and each must go where it was written for.
    ngtcp2_path_storage run;
    ngtcp2_path_storage_zero(&run);
    auto flush = [&] {
        if (used) send_packets(ep, *c->socket, run.path, buf.data(), used, segment);
        used = 0;
        segment = 0;
    };
    // DATAGRAM frames first, one a packet; one that cannot go (too large, not negotiated) is dropped.
    while (!c->datagrams.empty() && ngtcp2_conn_get_handshake_completed(c->conn)) {
        auto& d = c->datagrams.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        auto n = ngtcp2_conn_writev_datagram(c->conn, &ps.path, &pi, buf.data(), max_udp_payload, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
        if (n <= 0) {
            if (n < 0) c->datagrams.pop_front();
            break;
        }
        send_packets(ep, *c->socket, ps.path, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
        if (accepted) c->datagrams.pop_front();
        packets++;
    }
    std::size_t blocked_rounds = 0;
    while (packets < limit) {
        StreamState* st = nullptr;
        while (!c->send_list.empty()) {
            auto it = c->streams.find(c->send_list.front());
            if (it != c->streams.end() && !it->second->send_shut &&
                (it->second->written < it->second->queued || (it->second->fin_queued && !it->second->fin_written))) {
                st = it->second.get();
                break;
            }
            if (it != c->streams.end()) it->second->in_send_list = false;
            c->send_list.pop_front();
        }
        ngtcp2_vec vec[16];
        std::size_t nvec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::int64_t sid = -1;
        if (st) {
            sid = st->id;
            for (auto& ch : st->chunks) {
                if (nvec == 16) break;
                std::uint64_t end = ch.offset + ch.data.size();
                if (end <= st->written) continue;
                std::uint64_t skip = st->written > ch.offset ? st->written - ch.offset : 0;
                vec[nvec].base = ch.data.data() + skip;
                vec[nvec].len = ch.data.size() - skip;
                nvec++;
            }
            bool all = nvec < 16 || st->chunks.back().offset + st->chunks.back().data.size() == st->written;
            if (st->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        std::uint8_t* dest = buf.data() + used;
        std::size_t room = segment ? segment : max_udp_payload;
        auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, dest, room, &ndatalen, flags, sid, vec, nvec, ts);
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // ngtcp2 0.12 answers the peer's STOP_SENDING with RESET_STREAM by itself and tells us only here.
                fail_send(*st, "stream stopped by peer");
                send_finished(*st);
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // This stream waits for the peer's window (or is gone); others may still send.
                st->in_send_list = false;
                c->send_list.pop_front();
                if (++blocked_rounds > 1024) break;
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                st->written += static_cast<std::uint64_t>(ndatalen);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->written == st->queued) st->fin_written = true;
                complete_writes(*st);
                // Round robin: the next stream gets the rest of the packet.
                c->send_list.push_back(c->send_list.front());
                c->send_list.pop_front();
                continue;
            }
            flush();
            on_conn_error(c, static_cast<int>(n));
            return;
        }
        if (st && ndatalen >= 0) {
            st->written += static_cast<std::uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->written == st->queued) st->fin_written = true;
            complete_writes(*st);
        }
        if (n == 0) break;
        std::size_t len = static_cast<std::size_t>(n);
        if (used && !ngtcp2_path_eq(&run.path, &ps.path)) {
            send_packets(ep, *c->socket, run.path, buf.data(), used, segment);
            std::memmove(buf.data(), buf.data() + used, len);
            used = 0;
            segment = 0;
        }
        if (used == 0) {
            ngtcp2_path_storage_init(&run, ps.path.local.addr, ps.path.local.addrlen, ps.path.remote.addr,
                                     ps.path.remote.addrlen, nullptr);
        }
        if (segment == 0) segment = len;
        used += len;
        packets++;
        if (len < segment) {
            // A short packet ends a GSO run.
            flush();
        }
    }
    flush();
    if (ngtcp2_conn_get_handshake_completed(c->conn)) {
        // Pacing starts from a guessed RTT; updating it during the handshake delays the client's last flight.
        ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
    }
    if (packets >= limit) schedule_write(c);
    update_timer(c);
}

void schedule_write(const std::shared_ptr<ConnState>& c) {
    if (c->write_pending || c->gone) return;
    c->write_pending = true;
    asio::post(c->ep->io, [c] { write_pass(c); });
}

// Handles what is due on the connection's timers and writes what that allows.
void on_expiry(const std::shared_ptr<ConnState>& c) {
    int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
    if (rv != 0) {
        on_conn_error(c, rv);
        return;
    }
    write_pass(c);
}

void update_timer(const std::shared_ptr<ConnState>& c) {
    if (c->gone || c->closing) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c->conn);
    ngtcp2_tstamp now = now_ts();
    if (exp <= now) {
        // Due already (after a write pass mostly the pacer's next send time, which a receiver's acknowledgements
        // set to about now): handled after the work queued before it, with no timer armed, so the armed one stays
        // for the later expiry and a receive batch costs no timer system calls.
        if (!c->expiry_posted) {
            c->expiry_posted = true;
            asio::post(c->ep->io, [w = c->weak_from_this()] {
                auto c = w.lock();
                if (!c) return;
                c->expiry_posted = false;
                if (!c->gone && !c->closing) on_expiry(c);
            });
        }
        return;
    }
    // Arming costs a system call: a timer that fires before a later expiry finds nothing due and is armed again.
    if (c->timer_at && exp >= *c->timer_at) return;
    c->timer_at = exp;
    auto wait = std::chrono::nanoseconds(exp - now);
    if (exp == UINT64_MAX) wait = std::chrono::hours(24);
    c->timer.expires_after(wait);
    c->timer.async_wait([w = c->weak_from_this()](const asio::error_code& e) {
        auto c = w.lock();
        if (e || !c || c->gone || c->closing) return;
        c->timer_at.reset();
        on_expiry(c);
    });
}

// --- receiving -----------------------------------------------------------------------------------------------------

void read_into_conn(const std::shared_ptr<ConnState>& c, Socket& s, const Address& local, const Address& remote,
                    const std::uint8_t* data, std::size_t len) {
    if (c->closing) {
        // The closing period answers with the close again; draining just swallows.
        if (!c->close_packet.empty()) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_init(&ps, local.data(), local.size(), remote.data(), remote.size(), nullptr);
            send_packets(*c->ep, s, ps.path, c->close_packet.data(), c->close_packet.size(), c->close_packet.size());
        }
        return;
    }
    ngtcp2_path path;
    path.local.addr = const_cast<sockaddr*>(local.data());
    path.local.addrlen = local.size();
    path.remote.addr = const_cast<sockaddr*>(remote.data());
    path.remote.addrlen = remote.size();
    path.user_data = nullptr;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ts());
    if (rv != 0) {
        on_conn_error(c, rv);
        return;
    }
    if (!is_relay_address(remote)) c->direct_heard = Clock::now();
    if (c->socket != &s && c->handshake_done && !is_relay_address(remote)) {
        // The peer moved to another of our sockets; answer from where it now talks to.
        c->socket = &s;
    }
    after_progress(c);
}

void new_server_conn(EndpointState& ep, Socket& s, const Address& local, const Address& remote,
                     const std::uint8_t* data, std::size_t len);

void on_datagram(EndpointState& ep, Socket& s, const Address& local, const Address& remote, const std::uint8_t* data,
                 std::size_t len, std::set<std::shared_ptr<ConnState>>& touched) {
    if (len == 0) return;  // ngtcp2 asserts on empty input
    if (data[0] == 'z' && !is_relay_address(remote) && take_probe(ep, s, local, remote, data, len)) return;
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        std::uint8_t buf[max_udp_payload];
        std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t r;
        randombytes_buf(&r, 1);
        auto n =
            ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, sv, 1);
        if (n > 0) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_init(&ps, local.data(), local.size(), remote.data(), remote.size(), nullptr);
            send_packets(ep, s, ps.path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
        }
        return;
    }
    if (rv != 0) return;  // not QUIC: dropped, no connection sees it
    std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = ep.by_cid.find(dcid);
    if (it != ep.by_cid.end()) {
        auto c = it->second;
        read_into_conn(c, s, local, remote, data, len);
        touched.insert(c);
        return;
    }
    new_server_conn(ep, s, local, remote, data, len);
    auto again = ep.by_cid.find(dcid);
    if (again != ep.by_cid.end()) touched.insert(again->second);
}

void refuse_initial(EndpointState& ep, Socket& s, const Address& local, const Address& remote,
                    const ngtcp2_pkt_hd& hd) {
    std::uint8_t buf[max_udp_payload];
    auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_init(&ps, local.data(), local.size(), remote.data(), remote.size(), nullptr);
        send_packets(ep, s, ps.path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
}

void queue_incoming(EndpointState& ep, Incoming in) {
    if (ep.acceptor) {
        auto cb = std::move(ep.acceptor);
        ep.acceptor = nullptr;
        cb(std::move(in));
        return;
    }
    if (in.kind == Incoming::Kind::failed && ep.incoming.size() >= max_queued_incoming) return;
    ep.incoming.push_back(std::move(in));
}

std::shared_ptr<Connection> handle_of(const std::shared_ptr<ConnState>& c) {
    auto h = std::make_shared<Connection>(c);
    c->handle = h;
    return h;
}

void new_server_conn(EndpointState& ep, Socket& s, const Address& local, const Address& remote,
                     const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (ep.n_handshakes >= ep.opt.max_handshakes || ep.n_conns >= ep.opt.max_connections) {
        refuse_initial(ep, s, local, remote, hd);
        return;
    }
    auto c = std::make_shared<ConnState>(ep.io);
    c->ep = ep.shared_from_this();
    c->socket = &s;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(ep, settings, params, is_relay_address(remote));
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid = random_cid();
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret, sizeof ep.reset_secret,
                                                 &scid);
    ngtcp2_path_storage_init(&c->ps, local.data(), local.size(), remote.data(), remote.size(), nullptr);
    auto callbacks = make_callbacks(false);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &callbacks, &settings, &params,
                               nullptr, c.get()) != 0) {
        return;
    }
    if (!make_tls(ep, *c, false)) return;
    c->cids = {cid_key(scid), cid_key(hd.dcid)};
    for (auto& k : c->cids) ep.by_cid[k] = c;
    ep.conns.insert(c);
    ep.n_conns++;
    ep.n_handshakes++;
    // A first datagram that does not even read (damaged, forged) is no handshake: it goes without a trace.
    ngtcp2_path path = c->ps.path;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ts());
    if (rv != 0 && rv != NGTCP2_ERR_CRYPTO) {
        finish_conn(c, CloseInfo{});
        remove_conn(c);
        return;
    }
    std::weak_ptr<EndpointState> wep = ep.shared_from_this();
    c->on_handshake = [wep, cw = std::weak_ptr<ConnState>(c)](Result<std::shared_ptr<ConnState>> r) {
        auto ep = wep.lock();
        if (!ep) return;
        Incoming in;
        if (r) {
            in.kind = Incoming::Kind::connection;
            in.connection = handle_of(*r);
        } else {
            in.kind = Incoming::Kind::failed;
            in.error = r.error();
        }
        queue_incoming(*ep, std::move(in));
    };
    if (rv != 0) {
        on_conn_error(c, rv);  // a TLS refusal (ALPN, key): the client hears why, accept sees the failure
        return;
    }
    after_progress(c);
}

void on_readable(const std::shared_ptr<EndpointState>& ep, Socket& s);

void arm_read(const std::shared_ptr<EndpointState>& ep, Socket& s) {
    s.sock.async_wait(asio::ip::udp::socket::wait_read, [ep, &s](const asio::error_code& e) {
        if (e) return;
        on_readable(ep, s);
    });
}

void on_readable(const std::shared_ptr<EndpointState>& ep, Socket& s) {
    mmsghdr msgs[recv_batch];
    iovec iovs[recv_batch];
    sockaddr_storage names[recv_batch];
    alignas(cmsghdr) std::uint8_t controls[recv_batch][CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < recv_batch; i++) {
        iovs[i] = {ep->recv_bufs.data() + i * recv_buffer, recv_buffer};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    std::set<std::shared_ptr<ConnState>> touched;
    int n = ::recvmmsg(s.sock.native_handle(), msgs, recv_batch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; i++) {
        msghdr& h = msgs[i].msg_hdr;
        Address remote = to_address(reinterpret_cast<sockaddr*>(&names[i]));
        if (is_relay_address(remote)) continue;  // only relays' datagrams may come from a stand-in address
        Address local = s.local;
        std::size_t gso = 0;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
                local = Address(asio::ip::address_v4(ntohl(pi.ipi_addr.s_addr)), s.local.port());
            } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &pi.ipi6_addr, 16);
                local = Address(asio::ip::address_v6(b), s.local.port());
            } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int v;
                std::memcpy(&v, CMSG_DATA(cm), sizeof v);
                gso = static_cast<std::size_t>(v);
            }
        }
        std::size_t total = msgs[i].msg_len;
        std::size_t seg = gso ? gso : total;
        const std::uint8_t* base = ep->recv_bufs.data() + i * recv_buffer;
        for (std::size_t off = 0; off < total && seg > 0; off += seg) {
            std::size_t len = std::min(seg, total - off);
            if (ep->opt.inbound_filter) {
                for (auto& d : ep->opt.inbound_filter(Datagram{Bytes(base + off, base + off + len), remote})) {
                    on_datagram(*ep, s, local, d.from, d.bytes.data(), d.bytes.size(), touched);
                }
            } else {
                on_datagram(*ep, s, local, remote, base + off, len, touched);
            }
        }
    }
    // One write pass per connection per receive batch.
    for (auto& c : touched) write_pass(c);
    if (!s.sock.is_open()) return;
    if (n > 0) {
        // More may be waiting: the next batch is read after the work this one queued, without the reactor, whose
        // re-arming and waiting cost two system calls a batch; a read that finds nothing arms it.
        asio::post(ep->io, [ep, &s] {
            if (s.sock.is_open()) on_readable(ep, s);
        });
    } else {
        arm_read(ep, s);
    }
}

Result<void> open_socket(EndpointState& ep, Socket& s, const Address& at) {
    asio::error_code e;
    s.sock.open(at.protocol(), e);
    if (!e && at.address().is_v6()) s.sock.set_option(asio::ip::v6_only(true), e);
    if (!e) s.sock.bind(at, e);
    if (e)
        return common::fail("Could not bind UDP " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " +
                            e.message());
    int fd = s.sock.native_handle();
    int one = 1;
    s.v6 = at.address().is_v6();
    if (s.v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    s.gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    int seg = 0;
    socklen_t sl = sizeof seg;
    s.gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
    s.sock.non_blocking(true, e);
    s.local = s.sock.local_endpoint(e);
    (void)ep;
    return {};
}

// The source address the kernel picks for `to` (a connected throw-away socket), with `s`'s port.
std::optional<Address> local_for(const Socket& s, const Address& to) {
    int fd = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<Address> out;
    if (::connect(fd, to.data(), to.size()) == 0) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            Address a = to_address(reinterpret_cast<sockaddr*>(&ss));
            out = Address(a.address(), s.local.port());
        }
    }
    ::close(fd);
    return out;
}

Socket* socket_for(EndpointState& ep, const Address& to) {
    for (std::size_t i = 0; i < ep.bound_count; i++) {
        auto& s = *ep.sockets[i];
        if (s.sock.is_open() && s.v6 == to.address().is_v6()) return &s;
    }
    return nullptr;
}

// One dial attempt: a client connection to one address.
std::shared_ptr<ConnState> start_client(EndpointState& ep, const Key& peer, const Address& to, const std::string& alpn,
                                        std::string& error) {
    if (ep.closing) {
        error = "endpoint closed";
        return nullptr;
    }
    if (ep.n_conns >= ep.opt.max_connections) {
        error = "too many connections";
        return nullptr;
    }
    Address target = to;
    if (to.address().is_v6() && to.address().to_v6().is_v4_mapped()) {
        target = Address(asio::ip::make_address_v4(asio::ip::v4_mapped, to.address().to_v6()), to.port());
    }
    bool relayed = is_relay_address(target);
    Socket* s = relayed ? ep.sockets.front().get() : socket_for(ep, target);
    if (!s) {
        error = "no socket for " + target.address().to_string();
        return nullptr;
    }
    auto local = relayed ? std::optional(relay_address(relay_slots(target.data()).first, 0)) : local_for(*s, target);
    if (!local) {
        error = "no route to " + target.address().to_string();
        return nullptr;
    }
    auto c = std::make_shared<ConnState>(ep.io);
    c->ep = ep.shared_from_this();
    c->socket = s;
    c->outgoing = true;
    c->expected = peer;
    c->alpn = alpn;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(ep, settings, params, relayed);
    ngtcp2_cid dcid = random_cid(), scid = random_cid();
    ngtcp2_path_storage_init(&c->ps, local->data(), local->size(), target.data(), target.size(), nullptr);
    auto callbacks = make_callbacks(true);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, c.get()) != 0 ||
        !make_tls(ep, *c, true)) {
        error = "could not start a connection";
        return nullptr;
    }
    c->cids = {cid_key(scid)};
    ep.by_cid[c->cids[0]] = c;
    ep.conns.insert(c);
    ep.n_conns++;
    ep.n_handshakes++;
    return c;
}

struct Dial : std::enable_shared_from_this<Dial> {
    std::shared_ptr<EndpointState> ep;
    Key peer;
    std::vector<Address> addrs;
    std::string alpn;
    std::function<void(Result<std::shared_ptr<Connection>>)> done;
    std::size_t next = 0;
    std::size_t immediate = 0;  // attempts that start together at once (the relay's beside the first address)
    std::size_t live = 0;
    std::optional<std::string> first_error;
    std::vector<std::shared_ptr<ConnState>> attempts;
    asio::steady_timer timer;
    explicit Dial(asio::io_context& io) : timer(io) {}

    void fail_one(std::string text) {
        if (!first_error) first_error = std::move(text);
    }
    void maybe_end() {
        if (!done || live > 0 || next < addrs.size()) return;
        timer.cancel();
        auto d = std::move(done);
        done = nullptr;
        d(common::fail(first_error.value_or("no address to dial")));
    }
    void start_next() {
        if (!done) return;
        while (next < addrs.size()) {
            std::string error;
            auto c = start_client(*ep, peer, addrs[next++], alpn, error);
            if (!c) {
                fail_one(error);
                continue;
            }
            live++;
            attempts.push_back(c);
            c->on_handshake = [self = shared_from_this(), w = std::weak_ptr<ConnState>(c)](
                                  Result<std::shared_ptr<ConnState>> r) { self->on_result(w, std::move(r)); };
            write_pass(c);
            if (next <= immediate) continue;
            break;
        }
        if (next < addrs.size()) {
            timer.expires_after(ep->opt.dial_stagger);
            timer.async_wait([self = shared_from_this()](const asio::error_code& e) {
                if (!e) self->start_next();
            });
        }
        maybe_end();
    }
    void on_result(std::weak_ptr<ConnState>, Result<std::shared_ptr<ConnState>> r) {
        live--;
        if (!done) return;
        if (!r) {
            fail_one(r.error());
            // A failed attempt need not wait for the stagger.
            if (live == 0 && next < addrs.size()) {
                timer.cancel();
                start_next();
                return;
            }
            maybe_end();
            return;
        }
        auto winner = *r;
        timer.cancel();
        for (auto& a : attempts) {
            if (a != winner && !a->gone) {
                a->on_handshake = nullptr;
                ngtcp2_connection_close_error ccerr;
                ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
                CloseInfo info;
                info.text = "another attempt won";
                if (a->handshake_done) {
                    close_now(a, ccerr, info);
                } else {
                    finish_conn(a, info);
                    remove_conn(a);
                }
            }
        }
        attempts.clear();
        auto d = std::move(done);
        done = nullptr;
        d(handle_of(winner));
    }
};

// RESET_STREAM for a send half given up before its end.
void reset_send(StreamState& st, std::uint64_t code) {
    auto& c = *st.conn;
    if (st.fin_queued || st.send_shut || c.gone || st.closed) return;
    ngtcp2_conn_shutdown_stream_write(c.conn, st.id, code);
    fail_send(st, "stream was reset");
    schedule_write(st.conn);
}

// STOP_SENDING for a receive half given up before its end.
void stop_recv(StreamState& st, std::uint64_t code) {
    auto& c = *st.conn;
    if (st.fin_received || st.recv_shut) return;
    if (!c.gone && !st.closed) {
        ngtcp2_conn_shutdown_stream_read(c.conn, st.id, code);
        schedule_write(st.conn);
    }
    fail_recv(st, "stream was stopped");
}

std::vector<std::string> copy_alpns(const EndpointState& ep) {
    std::lock_guard lock(ep.alpn_mu);
    return ep.alpns;
}

}  // namespace

// --- public objects ------------------------------------------------------------------------------------------------

void publish_home(EndpointState& ep) {
    std::optional<std::string> home;
    if (ep.home) home = ep.relays[*ep.home].url;
    {
        std::lock_guard lock(ep.home_mu);
        ep.snap_home = home;
    }
    if (!home) return;
    auto waiters = std::move(ep.online_waiters);
    ep.online_waiters.clear();
    for (auto& w : waiters) w();
}

void relay_state(EndpointState& ep, std::size_t r, bool logged_in) {
    if (logged_in) probe_reflexive(ep, *ep.relays[r].client);
    if (!ep.relays[r].home_candidate) return;
    if (logged_in) {
        if (!ep.home) ep.home = r;
    } else if (ep.home == r) {
        // The next home is the first candidate still logged in, else the next to log in.
        ep.home.reset();
        for (std::size_t i = 0; i < ep.relays.size(); i++) {
            if (ep.relays[i].home_candidate && ep.relays[i].client && ep.relays[i].client->logged_in()) {
                ep.home = i;
                break;
            }
        }
    }
    publish_home(ep);
}

// A relay link's packets come one by one; their connections get one write pass after the link's batch (see
// relay::ClientEvents::received_batch), as after a receive batch of a socket, so the peer gets one acknowledgement
// for the batch instead of one per two packets.
void relay_received(EndpointState& ep, std::uint32_t r, const Key& from, std::span<const std::uint8_t> datagram) {
    if (ep.closing || ep.sockets.empty()) return;
    auto slot = relay_peer_slot(ep, r, from);
    if (!slot) return;
    Address local = relay_address(r, 0), remote = relay_address(r, *slot);
    on_datagram(ep, *ep.sockets.front(), local, remote, datagram.data(), datagram.size(), ep.relay_touched);
}

void relay_batch_end(EndpointState& ep) {
    for (auto& c : std::exchange(ep.relay_touched, {})) write_pass(c);
}

// Relays joined for dials (tickets name them, so the page can name any): each keeps its link for the endpoint's
// life, so there are at most this many.
constexpr std::size_t max_joined_relays = 8;

// The index of the relay at `url`, logging in there when it is new; none when it cannot be used.
std::optional<std::uint32_t> use_relay(const std::shared_ptr<EndpointState>& ep, const std::string& url,
                                       bool home_candidate, std::string* error = nullptr) {
    std::size_t joined = 0;
    for (std::size_t i = 0; i < ep->relays.size(); i++) {
        if (ep->relays[i].url == url) return static_cast<std::uint32_t>(i);
        if (!ep->relays[i].home_candidate) joined++;
    }
    if (!home_candidate && joined >= max_joined_relays) return std::nullopt;
    auto r = static_cast<std::uint32_t>(ep->relays.size());
    relay::ClientOptions options;
    options.url = url;
    options.id = ep->id;
    std::weak_ptr<EndpointState> weak = ep;
    options.sign = [weak](const relay::Nonce& nonce) {
        relay::Signature sig{};
        auto ep = weak.lock();
        if (!ep) return sig;
        auto message = relay::login_message(nonce, ep->id);
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), ep->sign_key);
        return sig;
    };
    options.extra_ca_file = ep->opt.relay.extra_ca_file;
    options.backoff_min = ep->opt.relay.backoff_min;
    options.backoff_max = ep->opt.relay.backoff_max;
    relay::ClientEvents events;
    events.received = [weak, r](const relay::Id& from, std::span<const std::uint8_t> datagram) {
        if (auto ep = weak.lock()) relay_received(*ep, r, from, datagram);
    };
    events.received_batch = [weak] {
        if (auto ep = weak.lock()) relay_batch_end(*ep);
    };
    events.state = [weak, r](bool logged_in) {
        if (auto ep = weak.lock()) relay_state(*ep, r, logged_in);
    };
    auto client = relay::Client::make(ep->io.get_executor(), std::move(options), std::move(events));
    if (!client) {
        if (error) *error = client.error();
        return std::nullopt;
    }
    ep->relays.push_back(Relay{url, *client, home_candidate});
    return r;
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(const Key& secret, Options options) {
    if (sodium_init() < 0) return common::fail("Could not start libsodium");
    auto ep = std::make_shared<EndpointState>();
    ep->id = public_key(secret);
    ep->opt = std::move(options);
    randombytes_buf(ep->reset_secret, sizeof ep->reset_secret);
    randombytes_buf(ep->probe_token.data(), ep->probe_token.size());
    ep->recv_bufs.resize(recv_batch * recv_buffer);

    // The raw key pair as DER, handed to GnuTLS and wiped.
    std::uint8_t spki[sizeof spki_prefix + 32], pkcs8[sizeof pkcs8_prefix + 32];
    std::memcpy(spki, spki_prefix, sizeof spki_prefix);
    std::memcpy(spki + sizeof spki_prefix, ep->id.data(), 32);
    std::memcpy(pkcs8, pkcs8_prefix, sizeof pkcs8_prefix);
    std::memcpy(pkcs8 + sizeof pkcs8_prefix, secret.data(), 32);
    gnutls_datum_t dspki{spki, sizeof spki}, dkey{pkcs8, sizeof pkcs8};
    int rv = gnutls_certificate_allocate_credentials(&ep->cred);
    if (rv == 0) {
        rv = gnutls_certificate_set_rawpk_key_mem(ep->cred, &dspki, &dkey, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0,
                                                  0);
    }
    sodium_memzero(pkcs8, sizeof pkcs8);
    if (rv < 0) return common::fail(std::string("Could not load the endpoint key: ") + gnutls_strerror(rv));
    if (ep->opt.dial_without_key && gnutls_certificate_allocate_credentials(&ep->keyless) != 0) {
        return common::fail("Could not load the endpoint key");
    }
    if (ep->opt.relay.enabled) {
        ep->sign_key = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
        if (!ep->sign_key) return common::fail("Could not hold the relay signing key");
        Key pk;
        crypto_sign_seed_keypair(pk.data(), ep->sign_key, secret.data());
        for (const auto& url : ep->opt.relay.home) {
            std::string error;
            if (!use_relay(ep, url, true, &error)) return common::fail(error);
        }
    }

    std::string first_error;
    for (auto& at : ep->opt.bind) {
        auto s = std::make_unique<Socket>(ep->io);
        auto r = open_socket(*ep, *s, at);
        if (!r) {
            if (first_error.empty()) first_error = r.error();
            continue;
        }
        ep->sockets.push_back(std::move(s));
    }
    if (ep->sockets.empty()) return common::fail(first_error.empty() ? "no UDP address to bind" : first_error);
    ep->bound_count = ep->sockets.size();
    for (auto& s : ep->sockets) arm_read(ep, *s);
    for (auto& r : ep->relays) r.client->start();
    ep->guard.emplace(ep->io.get_executor());
    ep->thread = std::thread([ep] { ep->io.run(); });
    return std::shared_ptr<Endpoint>(new Endpoint(ep));
}

Endpoint::Endpoint(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}

Endpoint::~Endpoint() {
    close();
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            state_->thread.detach();
        } else {
            state_->thread.join();
        }
    }
}

const Key& Endpoint::id() const { return state_->id; }

std::vector<Address> Endpoint::bound_sockets() const {
    std::vector<Address> out;
    for (std::size_t i = 0; i < state_->bound_count; i++) out.push_back(state_->sockets[i]->local);
    return out;
}

std::vector<Address> Endpoint::direct_addresses() const { return interface_addresses(bound_sockets()); }

void Endpoint::set_alpns(std::vector<std::string> alpns) {
    std::lock_guard lock(state_->alpn_mu);
    state_->alpns = std::move(alpns);
}

std::vector<std::string> Endpoint::alpns() const { return copy_alpns(*state_); }

std::size_t Endpoint::handshakes() const { return state_->n_handshakes; }
std::size_t Endpoint::connections() const { return state_->n_conns; }

asio::any_io_executor Endpoint::executor() const { return inline_executor(); }

void Endpoint::receive_for_tests(Datagram d) {
    auto ep = state_;
    std::promise<void> handled;
    auto f = handled.get_future();
    ep->run(
        [ep, &d, &handled] {
            auto& s = *ep->sockets.front();
            std::set<std::shared_ptr<ConnState>> touched;
            if (s.sock.is_open()) on_datagram(*ep, s, s.local, d.from, d.bytes.data(), d.bytes.size(), touched);
            for (auto& c : touched) write_pass(c);
            handled.set_value();
        },
        [&handled] { handled.set_value(); });
    f.wait();
}

void Endpoint::accept(std::function<void(Incoming)> done) {
    auto ep = state_;
    ep->run(
        [ep, done]() mutable {
            if (!ep->incoming.empty()) {
                auto in = std::move(ep->incoming.front());
                ep->incoming.pop_front();
                done(std::move(in));
                return;
            }
            if (ep->acceptor) {
                // One waiter at a time: the older one ends as if closed.
                auto old = std::move(ep->acceptor);
                old(Incoming{});
            }
            ep->acceptor = std::move(done);
        },
        [done] { done(Incoming{}); });
}

std::optional<std::string> Endpoint::home_relay() const {
    std::lock_guard lock(state_->home_mu);
    return state_->snap_home;
}

void Endpoint::online(std::function<void()> done) {
    auto ep = state_;
    ep->run(
        [ep, done] {
            if (ep->home || ep->closing) return done();
            ep->online_waiters.push_back(done);
        },
        done);
}

void Endpoint::dial(const Key& peer, std::vector<Address> addresses, std::optional<std::string> relay, std::string alpn,
                    std::function<void(Result<std::shared_ptr<Connection>>)> done) {
    auto ep = state_;
    ep->run(
        [ep, peer, addresses = std::move(addresses), relay = std::move(relay), alpn = std::move(alpn), done]() mutable {
            auto d = std::make_shared<Dial>(ep->io);
            d->ep = ep;
            d->peer = peer;
            if (relay && ep->opt.relay.enabled && !ep->closing) {
                if (auto r = use_relay(ep, *relay, false)) {
                    auto& client = ep->relays[*r].client;
                    client->start();
                    if (auto slot = relay_peer_slot(*ep, *r, peer)) {
                        d->addrs.push_back(relay_address(*r, *slot));
                        d->immediate = 1;
                    }
                }
            }
            d->addrs.insert(d->addrs.end(), addresses.begin(), addresses.end());
            d->alpn = std::move(alpn);
            d->done = std::move(done);
            d->start_next();
        },
        [done] { done(common::fail("endpoint closed")); });
}

void Endpoint::close() {
    auto ep = state_;
    std::unique_lock lock(ep->run_mu);
    if (ep->stopped) return;
    ep->stopped = true;
    lock.unlock();
    // Work already posted still runs (and finds everything closed); then the thread runs out of work and ends.
    asio::post(ep->io, [ep] {
        ep->closing = true;
        auto conns = ep->conns;
        for (auto& c : conns) {
            if (c->handshake_done && !c->closing) {
                close_application(c, 0, "");
            } else {
                CloseInfo info;
                info.text = "endpoint closed";
                finish_conn(c, info);
            }
            remove_conn(c);
        }
        ep->by_cid.clear();
        ep->relay_touched.clear();
        if (ep->acceptor) {
            auto a = std::move(ep->acceptor);
            ep->acceptor = nullptr;
            a(Incoming{});
        }
        ep->incoming.clear();
        for (auto& s : ep->sockets) {
            asio::error_code ignored;
            s->sock.close(ignored);
        }
        for (auto& r : ep->relays) r.client->close();
        ep->home.reset();
        publish_home(*ep);
        auto waiters = std::move(ep->online_waiters);
        ep->online_waiters.clear();
        for (auto& w : waiters) w();
    });
    // Without the guard, run() returns once the last timer and handler are done.
    asio::post(ep->io, [ep] { ep->guard.reset(); });
}

Connection::Connection(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}

Connection::~Connection() {
    auto c = state_;
    c->ep->run(
        [c] {
            if (c->gone) return;
            if (c->confirmed) {
                close_application(c, 0, "");
            } else {
                c->pending_close = std::make_pair(std::uint64_t{0}, std::string());
            }
        },
        [] {});
}

const Key& Connection::remote_id() const { return state_->remote; }
const std::string& Connection::alpn() const { return state_->alpn; }
bool Connection::outgoing() const { return state_->outgoing; }

Paths Connection::paths() const {
    std::lock_guard lock(state_->snap_mu);
    return state_->snap_paths;
}

std::optional<CloseInfo> Connection::closed() const {
    std::lock_guard lock(state_->snap_mu);
    return state_->snap_closed;
}

asio::any_io_executor Connection::executor() const { return inline_executor(); }

void Connection::close(std::uint64_t code, std::string reason) {
    auto c = state_;
    c->ep->run(
        [c, code, reason = std::move(reason)] {
            if (c->gone || c->closing || c->pending_close) return;
            if (c->confirmed) {
                close_application(c, code, reason);
            } else {
                c->pending_close = std::make_pair(code, reason);
            }
        },
        [] {});
}

void Connection::open_bi(std::function<void(Result<BiStream>)> done) {
    auto c = state_;
    c->ep->run(
        [c, done]() mutable {
            if (c->gone) {
                done(common::fail(c->snap_closed ? c->snap_closed->text : "connection closed"));
                return;
            }
            c->openers.push_back(std::move(done));
            serve_openers(c);
        },
        [done] { done(common::fail("endpoint closed")); });
}

void Connection::accept_bi(std::function<void(Result<BiStream>)> done) {
    auto c = state_;
    c->ep->run(
        [c, done]() mutable {
            if (c->gone) {
                done(common::fail(c->snap_closed ? c->snap_closed->text : "connection closed"));
                return;
            }
            if (c->acceptor) {
                auto old = std::move(c->acceptor);
                old(common::fail("another accept took over"));
            }
            c->acceptor = std::move(done);
            serve_acceptor(c);
        },
        [done] { done(common::fail("endpoint closed")); });
}

void Connection::path_event(std::function<void(std::optional<Path>)> done) {
    auto c = state_;
    c->ep->run(
        [c, done]() mutable {
            if (!c->path_events.empty()) {
                auto e = c->path_events.front();
                c->path_events.pop_front();
                done(e);
                return;
            }
            if (c->gone) {
                done(std::nullopt);
                return;
            }
            if (c->path_waiter) c->path_waiter(std::nullopt);
            c->path_waiter = std::move(done);
        },
        [done] { done(std::nullopt); });
}

void Connection::migrate(std::function<void(Result<void>)> done) {
    auto c = state_;
    c->ep->run(
        [c, done]() mutable {
            if (c->gone || c->closing || !c->outgoing || !c->handshake_done) {
                done(common::fail(c->gone ? "connection closed" : "only an open outgoing connection can move"));
                return;
            }
            auto& ep = *c->ep;
            const ngtcp2_path* now = ngtcp2_conn_get_path(c->conn);
            Address remote = to_address(now->remote.addr);
            if (is_relay_address(remote)) return done(common::fail("a relayed path has no port to move from"));
            auto s = std::make_unique<Socket>(ep.io);
            auto opened = open_socket(
                ep, *s,
                Address(remote.protocol() == asio::ip::udp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                 : asio::ip::address(asio::ip::address_v4::any()),
                        0));
            if (!opened) {
                done(common::fail(opened.error()));
                return;
            }
            auto local = local_for(*s, remote);
            if (!local) {
                done(common::fail("no route to " + remote.address().to_string()));
                return;
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_init(&ps, local->data(), local->size(), remote.data(), remote.size(), nullptr);
            int rv = ngtcp2_conn_initiate_immediate_migration(c->conn, &ps.path, now_ts());
            if (rv != 0) {
                done(common::fail(std::string("could not move the connection: ") + ngtcp2_strerror(rv)));
                return;
            }
            s->extra = true;
            s->users = 1;
            Socket* raw = s.get();
            Socket* old = c->socket;
            ep.sockets.push_back(std::move(s));
            arm_read(c->ep, *raw);
            c->socket = raw;
            if (old && old->extra && --old->users == 0) {
                asio::error_code ignored;
                old->sock.close(ignored);
            }
            update_snapshot(*c);
            write_pass(c);
            done(Result<void>());
        },
        [done] { done(common::fail("endpoint closed")); });
}

void Connection::wait_closed(std::function<void(CloseInfo)> done) {
    auto c = state_;
    c->ep->run(
        [c, done]() mutable {
            if (c->gone) {
                done(*c->snap_closed);
                return;
            }
            c->close_waiters.push_back(std::move(done));
        },
        [c, done] {
            CloseInfo info;
            info.text = "endpoint closed";
            std::lock_guard lock(c->snap_mu);
            done(c->snap_closed.value_or(info));
        });
}

SendStream::SendStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

SendStream::~SendStream() {
    auto st = state_;
    st->conn->ep->run(
        [st] {
            st->send_dropped = true;
            reset_send(*st, 0);
        },
        [] {});
}

std::int64_t SendStream::id() const { return state_->id; }
asio::any_io_executor SendStream::executor() const { return inline_executor(); }

void SendStream::write(Bytes bytes, std::function<void(Result<void>)> done) {
    auto st = state_;
    st->conn->ep->run(
        [st, bytes = std::move(bytes), done]() mutable {
            if (st->send_shut) {
                done(common::fail(st->send_error));
                return;
            }
            if (st->fin_queued) {
                done(common::fail("stream is finished"));
                return;
            }
            if (bytes.empty()) {
                done(Result<void>());
                return;
            }
            std::uint64_t at = st->queued;
            st->queued += bytes.size();
            st->chunks.push_back(Chunk{at, std::move(bytes)});
            st->writes.emplace_back(st->queued, std::move(done));
            auto& c = *st->conn;
            if (!st->in_send_list) {
                st->in_send_list = true;
                c.send_list.push_back(st->id);
            }
            schedule_write(st->conn);
            complete_writes(*st);
        },
        [done] { done(common::fail("endpoint closed")); });
}

Result<void> SendStream::finish() {
    if (finished_.exchange(true)) return common::fail("stream is finished");
    auto st = state_;
    st->conn->ep->run(
        [st] {
            if (st->send_shut || st->fin_queued) return;
            st->fin_queued = true;
            if (!st->in_send_list) {
                st->in_send_list = true;
                st->conn->send_list.push_back(st->id);
            }
            schedule_write(st->conn);
        },
        [] {});
    return {};
}

void SendStream::reset(std::uint64_t code) {
    finished_ = true;
    auto st = state_;
    st->conn->ep->run([st, code] { reset_send(*st, code); }, [] {});
}

void SendStream::stopped(std::function<void()> done) {
    auto st = state_;
    st->conn->ep->run(
        [st, done]() mutable {
            if (st->send_done || st->conn->gone || st->closed) {
                done();
                return;
            }
            st->stopped_waiters.push_back(std::move(done));
        },
        [done] { done(); });
}

RecvStream::RecvStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

RecvStream::~RecvStream() {
    auto st = state_;
    st->conn->ep->run(
        [st] {
            st->recv_dropped = true;
            stop_recv(*st, 0);
            // Give back the window of what nobody will read.
            std::size_t unread = 0;
            for (auto& b : st->received) unread += b.size();
            unread -= st->received_front;
            st->received.clear();
            st->received_front = 0;
            if (unread && !st->conn->gone && !st->closed) ngtcp2_conn_extend_max_offset(st->conn->conn, unread);
        },
        [] {});
}

std::int64_t RecvStream::id() const { return state_->id; }
asio::any_io_executor RecvStream::executor() const { return inline_executor(); }

void RecvStream::read_some(std::span<std::uint8_t> into, std::function<void(Result<std::size_t>)> done) {
    auto st = state_;
    auto& ep = *st->conn->ep;
    if (ep.io.get_executor().running_in_this_thread() && !st->reader && !into.empty() && ep.nested_reads < 8) {
        // A read started from a completion on the endpoint thread is taken at once: it gets what is buffered, or
        // waits and the bytes of the packets still to come in this receive batch go straight into its buffer. Its
        // own completion may then run inside the completion that started it; past a few levels a read is posted,
        // so a run of small messages cannot pile frames onto the stack.
        bool open;
        {
            std::lock_guard lock(ep.run_mu);
            open = !ep.stopped;
        }
        if (open) {
            st->read_into = into;
            st->reader = std::move(done);
            ep.nested_reads++;
            serve_reader(*st);
            ep.nested_reads--;
            return;
        }
    }
    ep.run(
        [st, into, done]() mutable {
            if (st->reader) {
                done(common::fail("a read is already waiting on this stream"));
                return;
            }
            if (into.empty()) {
                done(common::fail("read into an empty buffer"));
                return;
            }
            st->read_into = into;
            st->reader = std::move(done);
            serve_reader(*st);
        },
        [done] { done(common::fail("endpoint closed")); });
}

void RecvStream::stop(std::uint64_t code) {
    auto st = state_;
    st->conn->ep->run([st, code] { stop_recv(*st, code); }, [] {});
}

}  // namespace zelk::quic
