// floor.cpp — the floor of the peer benchmark: a bare ngtcp2 server and client on one UDP socket each, with the same
// TLS as the node's endpoint (GnuTLS, raw Ed25519 keys both ways, the same priority string and ALPN), the same
// windows, one write pass per receive batch and GSO/GRO, and nothing else: no node, no registry, no framing.
//
//   bench_peer_floor serve                         prints "READY <id hex> <port>", serves until stdin ends
//   bench_peer_floor throughput PORT ID BYTES      one stream of BYTES and FIN; the server's one-byte answer ends it
//   bench_peer_floor connects PORT ID N            N handshakes one after another, closed at the end
//   bench_peer_floor idle PORT ID WARM N           WARM then N connections with one stream of 5 bytes each, held
//
// The server reads every stream's bytes as they come (its windows move at once) and answers a stream's FIN with one
// byte and FIN. The clients print one JSON object. `idle` prints "warm" and "ready" and waits for a line on stdin
// after each, so that the runner can read both processes' memory. One thread; poll on the socket and the timers.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef UDP_SEGMENT
// These two fallbacks are Linux's own option numbers, for C library headers that do not define
// them yet.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using Key = std::array<std::uint8_t, 32>;

// Length of the connection ids made here. on_datagram passes it to the decoder, because a short
// header packet carries its id without a length; ids of another length could not be found in
// by_cid.
constexpr std::size_t cid_len = 18;
constexpr std::size_t max_payload = 1452;
// 44 packets of 1452 bytes are 63888 bytes, so a full GSO run stays under the 65507 bytes that one
// IPv4 UDP send can carry.
constexpr std::size_t max_segments = 44;
constexpr std::size_t batch = 16;
// With GRO one received message can hold many packets run together, so each slot of the batch has
// room for 64 KiB and not just for one packet.
constexpr std::size_t datagram_room = 65536;
constexpr std::uint64_t stream_window = 2u << 20;  // the node's defaults
constexpr std::uint64_t connection_window = 8u << 20;
constexpr const char* alpn = "dremmodb/sync-v5";
const char* priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
// Goes in front of the 32 bytes of a public key to make the 44-byte form GnuTLS works with:
// make_endpoint builds our own that way, and verify_peer checks for it in the peer's.
constexpr std::uint8_t spki_prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// The same for the private key: 16 bytes, then the 32-byte seed.
constexpr std::uint8_t pkcs8_prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Nanoseconds on the steady clock, the unit ngtcp2 counts in. Each timestamp given to ngtcp2 must
// come from here, since it compares them with one another and with initial_ts.
std::uint64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_peer_floor: %s\n", what.c_str());
    std::exit(1);
}

// A constant 1 MiB of stream bytes: offset o of the stream is byte o % 1 MiB, so what ngtcp2 points into for
// retransmission stays valid without buffers of our own.
const std::vector<std::uint8_t>& pattern() {
    static std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(1u << 20);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
        return b;
    }();
    return bytes;
}

struct Endpoint;

// One connection and its TLS session. ngtcp2 and GnuTLS keep raw pointers to this object and to
// its ref, so it must stay at one address and live as long as both handles. It must also be owned
// by a shared_ptr, because cb_new_cid calls shared_from_this.
struct Conn : std::enable_shared_from_this<Conn> {
    Endpoint* ep = nullptr;
    bool client = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_path_storage ps{};
    Key expected{};
    // The ids under which by_cid leads to this connection; drop walks this list to take them out
    // again, so an id put into the map must be put here too.
    std::vector<std::string> cids;
    bool handshake_done = false;
    // Set by drop alone. Loops that still hold a pointer look at it before they use the connection
    // again.
    bool dead = false;

    // One stream (the client's) or the streams a server answers.
    std::int64_t sid = -1;
    // sent counts the bytes ngtcp2 has taken into packets, not those acknowledged. It is also the
    // offset from which write_pass picks the next bytes of the pattern.
    std::uint64_t to_send = 0, sent = 0;
    // With fin false the stream stays open after its last byte, which is how the idle mode holds
    // its streams.
    bool fin = false, fin_sent = false;
    std::vector<std::int64_t> answer;  // server: streams whose FIN came, owed one byte and FIN
    bool answered = false;             // client: the server's byte came

    ~Conn() {
        // The ngtcp2 connection goes first, as it still refers to the TLS session.
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }
};

// What the connections of one socket share. by_cid brings a datagram to its connection, conns is
// walked for timers, and more asks turn for another write pass without waiting. by_cid and conns
// both own their connections, so one lives until drop has taken it out of both and the last local
// pointer is gone.
struct Endpoint {
    int fd = -1;
    sockaddr_in local{};
    bool gso = false;
    gnutls_certificate_credentials_t cred = nullptr;
    Key id{};
    // The reset tokens are derived from this and a connection id, so they need not be stored.
    std::uint8_t reset_secret[32];
    // Several ids may lead to one connection: a server's starts with two, and cb_new_cid adds
    // more.
    std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
    std::set<std::shared_ptr<Conn>> conns;
    std::set<std::shared_ptr<Conn>> more;  // filled their send quantum: another pass after the next receive
    bool server = false;
};

Conn& of(void* ud) { return *static_cast<Conn*>(ud); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// ngtcp2 asks for a further id that the peer may use towards us. It is put in the map at once,
// because the peer may switch to it as soon as it has learned it, and a datagram with an unknown
// id does not reach its connection.
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    auto& c = of(ud);
    cid->datalen = len;
    randombytes_buf(cid->data, len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret, sizeof c.ep->reset_secret, cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    std::string k(reinterpret_cast<const char*>(cid->data), len);
    c.cids.push_back(k);
    c.ep->by_cid[k] = c.shared_from_this();
    return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
    of(ud).handshake_done = true;
    return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t*,
                        std::size_t len, void* ud, void*) {
    auto& c = of(ud);
    // The reader takes every byte at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (c.client) {
        // An empty frame that only carries FIN does not count as the answer; the byte itself has
        // to arrive.
        if (len > 0) c.answered = true;
    } else if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        // Nothing is written from inside the callback. on_datagram marks the connection as
        // touched, and the write pass at the end of the batch sends the answer.
        c.answer.push_back(id);
    }
    return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void*, void*) {
    // Hands the peer one new stream for each of its streams that closed. Without it a connection
    // could carry no more than the 1024 streams granted at the start.
    if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
}

// The way back from a TLS session to its ngtcp2 connection, which the crypto helper library needs
// in its own hooks; start_tls installs it.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

// The same checks as the node's endpoint: a raw Ed25519 key, and for the client the key it dialed.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<Conn*>(ref->user_data);
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
    if (!list || n != 1 || list[0].size != sizeof spki_prefix + 32 ||
        std::memcmp(list[0].data, spki_prefix, sizeof spki_prefix) != 0)
        return -1;
    // Only a client has a key to compare with; a server's expected stays all zero and is not
    // looked at.
    if (c.client && sodium_memcmp(list[0].data + sizeof spki_prefix, c.expected.data(), 32) != 0) return -1;
    return 0;
}

// The two roles differ only in how the first keys come about: the client makes its Initial, and
// the server derives its keys on receiving one. The rest of the table is the same for both.
ngtcp2_callbacks callbacks(bool client) {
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
    cb.handshake_completed = cb_handshake_completed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.stream_close = cb_stream_close;
    return cb;
}

void settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    // Must be on the same clock as the timestamps of later calls.
    s.initial_ts = now();
    s.max_tx_udp_payload_size = max_payload;
    // These two cap how far ngtcp2 may enlarge the receive windows by itself. They equal the
    // initial windows below, so the windows keep their size.
    s.max_window = connection_window;
    s.max_stream_window = stream_window;
    ngtcp2_transport_params_default(&p);
    // Local means the streams we open and remote those the peer opens; both directions get the
    // same window.
    p.initial_max_stream_data_bidi_local = stream_window;
    p.initial_max_stream_data_bidi_remote = stream_window;
    // Room for four streams with a full window each: 4 x 2 MiB = 8 MiB.
    p.initial_max_data = connection_window;
    p.initial_max_streams_bidi = 1024;
    p.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    p.active_connection_id_limit = 8;
}

// Needs c.conn to exist already, since the last step ties the session to it. On false the caller
// lets the Conn go, and its destructor frees what was made so far.
bool start_tls(Endpoint& ep, Conn& c) {
    unsigned flags = (c.client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                     GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&c.tls, flags) != 0) return false;
    int rv = c.client ? ngtcp2_crypto_gnutls_configure_client_session(c.tls)
                      : ngtcp2_crypto_gnutls_configure_server_session(c.tls);
    if (rv != 0 || gnutls_priority_set_direct(c.tls, priority, nullptr) != 0 ||
        gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, ep.cred) != 0)
        return false;
    c.ref.get_conn = get_conn;
    c.ref.user_data = &c;
    // The session carries a pointer to ref, not to the Conn; verify_peer and the crypto helpers
    // both rely on that type.
    gnutls_session_set_ptr(c.tls, &c.ref);
    gnutls_session_set_verify_function(c.tls, verify_peer);
    // A TLS server does not ask for a certificate by itself. Without this the client would send no
    // key and verify_peer would find no list.
    if (!c.client) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)),
                         static_cast<unsigned>(std::strlen(alpn))};
    // Mandatory means that the handshake fails when the peers share no protocol name, instead of
    // going on without one.
    if (gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    if (c.client) gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, "zelk", 4);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return true;
}

// Fills in the identity, the credentials and a bound socket. The key pair comes from a seed of 32
// equal bytes, so 'S' and 'C' give two different ids that are the same on every run.
void make_endpoint(Endpoint& ep, std::uint8_t seed_byte) {
    if (sodium_init() < 0) die("no libsodium");
    Key seed;
    seed.fill(seed_byte);
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(ep.id.data(), sk, seed.data());
    randombytes_buf(ep.reset_secret, sizeof ep.reset_secret);
    std::uint8_t spki[sizeof spki_prefix + 32], pkcs8[sizeof pkcs8_prefix + 32];
    std::memcpy(spki, spki_prefix, sizeof spki_prefix);
    std::memcpy(spki + sizeof spki_prefix, ep.id.data(), 32);
    std::memcpy(pkcs8, pkcs8_prefix, sizeof pkcs8_prefix);
    std::memcpy(pkcs8 + sizeof pkcs8_prefix, seed.data(), 32);
    gnutls_datum_t dspki{spki, sizeof spki}, dkey{pkcs8, sizeof pkcs8};
    if (gnutls_certificate_allocate_credentials(&ep.cred) != 0 ||
        gnutls_certificate_set_rawpk_key_mem(ep.cred, &dspki, &dkey, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0) <
            0)
        die("could not load the key");

    ep.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ep.local.sin_family = AF_INET;
    ep.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one. getsockname then writes it into
    // ep.local, which main prints and each connection uses as its local address.
    if (bind(ep.fd, reinterpret_cast<sockaddr*>(&ep.local), sizeof ep.local) != 0) die("could not bind");
    socklen_t len = sizeof ep.local;
    getsockname(ep.fd, reinterpret_cast<sockaddr*>(&ep.local), &len);
    int one = 1, big = 4 << 20, seg = 0;
    // A request for 4 MiB each way, which the kernel may cut to its own limit; the result is not
    // checked because a smaller buffer works too.
    setsockopt(ep.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(ep.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Where this is refused, each message simply holds one packet and turn finds no segment size.
    setsockopt(ep.fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    socklen_t sl = sizeof seg;
    // Reading the option succeeds only on a kernel that knows it, so this finds out about GSO
    // without sending anything.
    ep.gso = getsockopt(ep.fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
}

// Sends len bytes as packets of segment bytes, the last of which may be shorter: 3000 bytes with a
// segment of 1452 become 1452, 1452 and 96. segment must not be 0. The result of a send is not
// looked at; to ngtcp2 a packet that did not go out is a lost one, which its loss recovery deals
// with.
void send_out(Endpoint& ep, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    // A single packet needs no segment size and takes the loop below, which then runs once.
    if (ep.gso && segment < len) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto v = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &v, sizeof v);
        sendmsg(ep.fd, &msg, MSG_DONTWAIT);
        return;
    }
    for (std::size_t off = 0; off < len; off += segment) {
        // msg points at iov, so changing iov is enough to aim the next send.
        iov = {const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
        sendmsg(ep.fd, &msg, MSG_DONTWAIT);
    }
}

// Forgets a connection without telling the peer. The caller must hold its own shared_ptr, not a
// reference into one of the endpoint's containers, because the erases below would destroy what it
// refers to.
void drop(Endpoint& ep, const std::shared_ptr<Conn>& c) {
    c->dead = true;
    for (auto& k : c->cids) {
        auto it = ep.by_cid.find(k);
        // The id is left alone if it has come to belong to another connection.
        if (it != ep.by_cid.end() && it->second == c) ep.by_cid.erase(it);
    }
    ep.conns.erase(c);
    ep.more.erase(c);
}

// Everything the connection may send now, GSO runs of equal packets, up to the send quantum.
void write_pass(Endpoint& ep, const std::shared_ptr<Conn>& c) {
    // A connection can be dropped by a later datagram of the batch that touched it, or between two
    // turns while it waits in more.
    if (c->dead) return;
    // One buffer for all connections. That works because each pass flushes it before it returns.
    static std::vector<std::uint8_t> buf(max_payload * max_segments);
    auto ts = now();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    std::size_t used = 0, segment = 0, packets = 0;
    // Whole packets that fit the quantum, at least 1 and at most 44: a quantum of 14520 gives 10,
    // and one of 1000 gives 1.
    std::size_t limit =
        std::min(max_segments, std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c->conn) / max_payload));
    auto flush = [&] {
        if (used) send_out(ep, ps.path, buf.data(), used, segment);
        used = segment = 0;
    };
    bool blocked = false;
    const auto& bytes = pattern();
    while (packets < limit) {
        // Stream -1 asks ngtcp2 for whatever else is due, such as acknowledgements and handshake
        // data, and closes a packet left open by the MORE flag.
        std::int64_t sid = -1;
        ngtcp2_vec vec{};
        std::size_t nvec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        bool answering = false;
        if (!blocked && !c->answer.empty()) {
            // Answers go before the connection's own stream, the newest first.
            sid = c->answer.back();
            vec = {const_cast<std::uint8_t*>(bytes.data()), 1};
            nvec = 1;
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            answering = true;
        } else if (!blocked && c->sid >= 0 && (c->sent < c->to_send || (c->fin && !c->fin_sent))) {
            sid = c->sid;
            // A chunk ends where the pattern ends, so it is always one piece of memory. With
            // 1,500,000 bytes sent, at is 451,424 and the chunk has at most 597,152 bytes; the
            // next one starts at 0 again.
            std::size_t at = c->sent % bytes.size();
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c->to_send - c->sent, bytes.size() - at));
            vec = {const_cast<std::uint8_t*>(bytes.data() + at), n};
            // No bytes are left when only the FIN is missing; it is then sent with an empty chunk.
            nvec = n ? 1 : 0;
            if (c->fin && c->sent + n == c->to_send) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        // The first packet of a run may have 1452 bytes, the later ones no more than the first,
        // since all segments of a GSO send but the last must be of equal size.
        auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf.data() + used, segment ? segment : max_payload,
                                           &ndatalen, flags, sid, nvec ? &vec : nullptr, nvec, ts);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            if (answering) c->answer.pop_back();
            // From here on the pass asks with stream -1. A packet already begun with MORE still
            // has to be finished, and acknowledgements can go out although stream data cannot.
            blocked = true;
            continue;
        }
        auto took = [&] {
            // -1 means that no stream frame was written. 0 is different: a FIN without bytes was
            // taken.
            if (ndatalen < 0) return;
            if (answering) {
                c->answer.pop_back();
            } else if (sid >= 0) {
                c->sent += static_cast<std::uint64_t>(ndatalen);
                // ngtcp2 may take only part of the chunk and then leaves the FIN out, so the FIN
                // counts as sent only when the offset has reached the end.
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && c->sent == c->to_send) c->fin_sent = true;
            }
        };
        // The packet still has room and is not finished. Nothing is counted in used, and the next
        // round must write on into the same place.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            took();
            continue;
        }
        if (n < 0) {
            // The packets already built are valid and go out before the connection is given up.
            flush();
            drop(ep, c);
            return;
        }
        took();
        // Nothing more to send, or congestion control or pacing allows nothing now.
        if (n == 0) break;
        auto len = static_cast<std::size_t>(n);
        if (segment == 0) segment = len;
        used += len;
        ++packets;
        // A shorter packet can only be the last of a GSO run. After 1452, 1452 and 300 the three
        // are sent, and the next packet starts a run with its own size.
        if (len < segment) flush();
    }
    flush();
    // Pacing starts from a guessed RTT; updating it during the handshake would delay the client's last flight.
    if (ngtcp2_conn_get_handshake_completed(c->conn)) ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
    // The pass ended at its limit, not for lack of data, so turn will come back to this connection
    // without waiting.
    if (packets >= limit) ep.more.insert(c);
}

// Makes a server connection from a client's first packet, or returns null if the datagram cannot
// start one. The connection is entered in the endpoint only after all steps have worked, so a
// failure leaves nothing to undo. The caller still has to feed the same datagram to it.
std::shared_ptr<Conn> accept_conn(Endpoint& ep, const sockaddr_in& remote, const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    auto c = std::make_shared<Conn>();
    c->ep = &ep;
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings(s, p);
    // The client checks that the server repeats the id its first packet was sent to, and fails the
    // handshake otherwise.
    p.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = cid_len;
    randombytes_buf(scid.data, cid_len);
    p.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep.reset_secret, sizeof ep.reset_secret,
                                                 &scid);
    // Copies both addresses into the Conn, so the caller's remote need not outlive this call.
    ngtcp2_path_storage_init(&c->ps, reinterpret_cast<sockaddr*>(&ep.local), sizeof ep.local,
                             reinterpret_cast<const sockaddr*>(&remote), sizeof remote, nullptr);
    auto cb = callbacks(false);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &s, &p, nullptr, c.get()) !=
            0 ||
        !start_tls(ep, *c))
        return nullptr;
    ep.conns.insert(c);
    // The client uses our id once it has seen a reply. Until then its packets, repeated ones
    // included, carry the id it made up, so both must lead here.
    c->cids = {std::string(reinterpret_cast<const char*>(scid.data), scid.datalen),
               std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)};
    for (auto& k : c->cids) ep.by_cid[k] = c;
    return c;
}

// Starts a connection and sends the first flight, but does not wait; handshake runs the loop for
// that. id is the key that verify_peer will insist on.
std::shared_ptr<Conn> dial(Endpoint& ep, std::uint16_t port, const Key& id) {
    auto c = std::make_shared<Conn>();
    c->ep = &ep;
    c->client = true;
    c->expected = id;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings(s, p);
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = cid_len;
    // A made-up id for the server, used only until the server names its own. It is not put in
    // by_cid, because the packets that come back carry scid.
    randombytes_buf(dcid.data, cid_len);
    randombytes_buf(scid.data, cid_len);
    ngtcp2_path_storage_init(&c->ps, reinterpret_cast<sockaddr*>(&ep.local), sizeof ep.local,
                             reinterpret_cast<sockaddr*>(&remote), sizeof remote, nullptr);
    auto cb = callbacks(true);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                               c.get()) != 0 ||
        !start_tls(ep, *c))
        die("could not start a connection");
    ep.conns.insert(c);
    c->cids = {std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)};
    ep.by_cid[c->cids[0]] = c;
    write_pass(ep, c);
    return c;
}

// Takes one QUIC datagram, already cut out of a GRO message, to its connection. It sends nothing
// itself; the connection is added to touched, so that many datagrams lead to one write pass.
void on_datagram(Endpoint& ep, const sockaddr_in& remote, const std::uint8_t* data, std::size_t len,
                 std::set<std::shared_ptr<Conn>>& touched) {
    if (len == 0) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len) != 0) return;
    std::shared_ptr<Conn> c;
    auto it = ep.by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != ep.by_cid.end()) {
        c = it->second;
    } else if (ep.server) {
        c = accept_conn(ep, remote, data, len);
        if (!c) return;
    } else {
        return;
    }
    // The remote address is the one this datagram came from, not the stored one, so that ngtcp2
    // notices when a peer's address has changed.
    ngtcp2_path path = c->ps.path;
    path.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote));
    path.remote.addrlen = sizeof remote;
    ngtcp2_pkt_info pi{};
    if (ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now()) != 0) {
        drop(ep, c);  // closed by the peer, or broken: either way done with
        return;
    }
    touched.insert(c);
}

// One receive batch, then one write pass for each connection it touched; then the timers that are due.
void turn(Endpoint& ep, int timeout_ms) {
    std::uint64_t expiry = UINT64_MAX;
    for (auto& c : ep.conns) expiry = std::min<std::uint64_t>(expiry, ngtcp2_conn_get_expiry(c->conn));
    auto t = now();
    std::uint64_t wait = std::uint64_t(timeout_ms) * 1'000'000;
    // The nearest timer shortens the wait: with a timeout of 100 ms and a timer due in 3 ms it is
    // 3 ms, and 0 if the timer is overdue.
    if (expiry != UINT64_MAX) wait = std::min(wait, expiry > t ? expiry - t : 0);
    if (!ep.more.empty()) wait = 0;
    timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    pollfd pfd{ep.fd, POLLIN, 0};
    // ppoll takes nanoseconds; poll would round short pacing timers to whole milliseconds.
    if (ppoll(&pfd, 1, &ts, nullptr) > 0) {
        static std::vector<std::uint8_t> bufs(batch * datagram_room);
        mmsghdr msgs[batch];
        iovec iovs[batch];
        sockaddr_in names[batch];
        alignas(cmsghdr) std::uint8_t controls[batch][CMSG_SPACE(sizeof(int))];
        for (std::size_t i = 0; i < batch; ++i) {
            iovs[i] = {bufs.data() + i * datagram_room, datagram_room};
            // Set up anew for each call, because the kernel overwrites the name and control
            // lengths with what it filled in.
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls[i];
            msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        std::set<std::shared_ptr<Conn>> touched;
        // An error gives -1, and the loop below then does nothing.
        int n = recvmmsg(ep.fd, msgs, batch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            std::size_t seg = 0;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int v;
                    std::memcpy(&v, CMSG_DATA(cm), sizeof v);
                    seg = static_cast<std::size_t>(v);
                }
            }
            std::size_t total = msgs[i].msg_len;
            // Without a GRO size the message is one packet. An empty message leaves seg at 0, but
            // then total is 0 too and the loop does not run.
            if (!seg) seg = total;
            for (std::size_t off = 0; off < total; off += seg) {
                // With 4000 bytes and a segment of 1452 the pieces are 1452, 1452 and 1096 bytes,
                // all from the same sender.
                on_datagram(ep, names[i], bufs.data() + i * datagram_room + off, std::min(seg, total - off), touched);
            }
        }
        for (auto& c : touched) write_pass(ep, c);
    }
    t = now();
    // Collected first, because drop erases from ep.conns and would break a loop over it.
    std::vector<std::shared_ptr<Conn>> due;
    for (auto& c : ep.conns) {
        if (ngtcp2_conn_get_expiry(c->conn) <= t) due.push_back(c);
    }
    for (auto& c : due) {
        if (c->dead) continue;
        if (ngtcp2_conn_handle_expiry(c->conn, t) != 0) {
            drop(ep, c);
            continue;
        }
        // Handling a timer only changes ngtcp2's state; the probe or the repeated data leaves with
        // this write.
        write_pass(ep, c);
    }
    // Moved out before the loop, because write_pass inserts into ep.more again when a connection
    // fills its quantum once more. Such a connection gets its next pass in the next turn, after
    // another look at the socket.
    auto again = std::move(ep.more);
    ep.more.clear();
    for (auto& c : again) write_pass(ep, c);
}

Key parse_key(const std::string& hex) {
    Key k{};
    if (hex.size() != 64) die("bad id");
    // Two hex digits a byte: "0a" becomes 10.
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return k;
}

std::string hex_of(const Key& k) {
    std::string out;
    char b[3];
    for (auto v : k) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

bool stdin_line() {
    char line[64];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

// Runs the loop until the connection's handshake is done (or it died).
bool handshake(Endpoint& ep, const std::shared_ptr<Conn>& c) {
    while (!c->dead && !c->handshake_done) turn(ep, 100);
    // A finished handshake is not enough: the connection may have been dropped in the same turn.
    return !c->dead;
}

// Sends one closing packet with application error 0 and forgets the connection at once, without
// waiting for the peer.
void close_conn(Endpoint& ep, const std::shared_ptr<Conn>& c) {
    std::uint8_t buf[max_payload];
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now());
    // Length and segment are equal, so send_out sends it as one plain datagram.
    if (n > 0) send_out(ep, ps.path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    drop(ep, c);
}

// Opening fails while the peer's stream limit leaves no room, so a turn runs between tries to let
// the peer's packets in. Call it after the handshake, which brings that limit.
std::int64_t open_stream(Endpoint& ep, const std::shared_ptr<Conn>& c) {
    std::int64_t sid = -1;
    while (ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr) != 0) turn(ep, 100);
    return sid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: serve | throughput PORT ID BYTES | connects PORT ID N | idle PORT ID WARM N");
    std::string mode = argv[1];
    Endpoint ep;
    if (mode == "serve") {
        make_endpoint(ep, 'S');
        ep.server = true;
        std::printf("READY %s %u\n", hex_of(ep.id).c_str(), ntohs(ep.local.sin_port));
        // Into a pipe stdout is buffered, and the reader would wait for the id and port without
        // this.
        std::fflush(stdout);
        // poll with a timeout of 0 only looks. It returns 1 when stdin has input or has ended, and
        // the loop stops.
        pollfd in{0, POLLIN, 0};
        while (poll(&in, 1, 0) == 0) turn(ep, 50);
        return 0;
    }
    if (argc < 5) die("missing arguments");
    make_endpoint(ep, 'C');
    auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    Key id = parse_key(argv[3]);
    if (mode == "throughput") {
        auto c = dial(ep, port, id);
        if (!handshake(ep, c)) die("handshake failed");
        c->sid = open_stream(ep, c);
        // The clock starts with the handshake done and the stream open. It stops at the server's
        // byte, so it covers the server reading everything and the answer's way back.
        auto started = now();
        c->to_send = std::stoull(argv[4]);
        // The server answers only a FIN; without it the loop below would not see an answer.
        c->fin = true;
        write_pass(ep, c);
        while (!c->dead && !c->answered) turn(ep, 100);
        if (c->dead) die("connection lost");
        std::printf("{\"seconds\": %.6f}\n", (now() - started) / 1e9);
        close_conn(ep, c);
        return 0;
    }
    if (mode == "connects") {
        int n = std::stoi(argv[4]);
        std::string out = "{\"ms\": [";
        std::vector<std::shared_ptr<Conn>> opened;
        for (int i = 0; i < n; ++i) {
            // Covers making the connection and its TLS session as well as the round trips.
            auto started = now();
            auto c = dial(ep, port, id);
            if (!handshake(ep, c)) die("handshake failed");
            double ms = (now() - started) / 1e6;
            // Kept open, so that closing falls outside the measured times; turn goes on serving
            // the earlier ones during later handshakes.
            opened.push_back(c);
            out += (i ? ", " : "") + std::to_string(ms);
        }
        for (auto& c : opened) close_conn(ep, c);
        std::printf("%s]}\n", out.c_str());
        return 0;
    }
    if (mode == "idle" && argc >= 6) {
        auto connect_some = [&](int n) {
            for (int i = 0; i < n; ++i) {
                auto c = dial(ep, port, id);
                if (!handshake(ep, c)) die("handshake failed");
                c->sid = open_stream(ep, c);
                // fin stays false, so the server sees no end of stream, owes no answer, and both
                // sides keep the stream.
                c->to_send = 5;
                write_pass(ep, c);
            }
            for (int i = 0; i < 20; ++i) turn(ep, 5);  // the last streams' bytes and their acknowledgements
        };
        // The loop keeps running while the runner reads memory: acknowledgements and pings go on as for any peer.
        auto hold = [&](const char* word) {
            std::printf("%s\n", word);
            std::fflush(stdout);
            pollfd in{0, POLLIN, 0};
            while (poll(&in, 1, 0) == 0) turn(ep, 50);
            // Takes the line that ended the loop, or the next hold would return at once. The
            // second line should come only after "ready": fgets may read ahead into its buffer,
            // where poll does not see it.
            stdin_line();
        };
        connect_some(std::stoi(argv[4]));
        hold("warm");
        connect_some(std::stoi(argv[5]));
        hold("ready");
        // Counts what is still held, so a connection lost on the way makes it less than WARM + N.
        std::printf("{\"connections\": %zu}\n", ep.conns.size());
        return 0;
    }
    die("unknown mode " + mode);
}
