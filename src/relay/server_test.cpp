/*
 * Tests the relay end to end over real loopback sockets. The fixture runs a server on its own
 * thread with a fresh certificate and a port the system picks, while the test thread drives
 * blocking TLS clients and UDP probers against it. A client must upgrade, then sign the nonce it
 * was given, before its datagrams are forwarded. To show that something did not happen, the tests
 * send a PING and look at what arrived ahead of its PONG. The last test starts the relay program
 * as a child process instead.
 */
#include "relay/server.h"

#include "peer/relay_wire.h"
#include "temp_folder.h"
#include "tls_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace relay {
namespace {

namespace wire = zelk::relay;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using wire::Frame;
using wire::Id;
using wire::Type;

using Seed = std::array<std::uint8_t, 32>;

// Repeating one byte gives each client a fixed key, so ids are the same in each run.
Seed seed_of(std::uint8_t fill) {
    Seed seed;
    seed.fill(fill);
    return seed;
}

// The id is the Ed25519 public key that the seed yields, so a test can work out the id it expects
// from the seed alone. The secret key is dropped here, as signing takes the seed again.
Id id_of(const Seed& seed) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    Id id;
    std::copy(pk, pk + 32, id.begin());
    return id;
}

std::string bytes(const auto& array) { return std::string(reinterpret_cast<const char*>(array.data()), array.size()); }

// A blocking TLS client of the relay on 127.0.0.1 that checks the server's certificate; every read has a limit, so
// a test that waits for something that never comes fails instead of hanging.
class Client {
public:
    // Failures are recorded with ADD_FAILURE because the ASSERT macros return from the function,
    // which a constructor does not allow.
    Client(std::uint16_t port, const std::filesystem::path& ca, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect(), since TCP settles its window scaling in the handshake. A small
        // buffer makes the server's writes to a client that does not read back up early.
        if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ADD_FAILURE() << "connect failed";
            return;
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        // Without SSL_VERIFY_PEER a TLS client finishes the handshake even when the certificate
        // does not check.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        // The handshake now also fails unless the certificate names this IP address; a chain that
        // leads to `ca` is not enough by itself.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) ADD_FAILURE() << "TLS handshake failed";
    }
    // SSL_set_fd() leaves the descriptor with its caller, so it is closed here, after the SSL
    // object that uses it. No TLS shutdown is sent: the server just sees the TCP connection end.
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    bool write(std::string_view data) {
        while (!data.empty()) {
            // SSL_write() takes an int length, so a piece is capped at 1 MiB and the loop sends
            // the rest.
            int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            if (n <= 0) return false;
            data.remove_prefix(n);
        }
        return true;
    }
    bool send(Type type, std::string_view payload) { return write(wire::encode(type, payload)); }

    // The upgrade: the 101 head and the challenge's nonce.
    wire::Nonce upgrade() {
        // Has to be the first thing sent on a connection. The server answers with the HTTP head
        // and then, already as a frame, the challenge.
        write(wire::upgrade_request("/", "127.0.0.1"));
        auto head = read_head();
        EXPECT_TRUE(wire::check_upgrade_response(head).ok()) << head;
        auto challenge = frame();
        EXPECT_TRUE(challenge && challenge->type == Type::challenge);
        // Stays all zero when no challenge came; the expectation above has then already failed the
        // test.
        wire::Nonce nonce{};
        if (challenge) nonce = *wire::read_challenge(challenge->payload);
        return nonce;
    }
    // Upgrade and login; the WELCOME's address text.
    std::string login(const Seed& seed) {
        // The signature covers the nonce of this very connection, so the upgrade has to come first
        // and a login payload cannot be prepared ahead.
        auto nonce = upgrade();
        send(Type::login, wire::login_payload(id_of(seed), wire::sign_login(nonce, seed)));
        auto welcome = frame();
        EXPECT_TRUE(welcome && welcome->type == Type::welcome);
        return welcome ? welcome->payload : "";
    }

    // The response or request head, up to the blank line; what follows it stays for frame().
    std::string read_head() {
        while (true) {
            if (auto end = wire::head_end(raw_)) {
                auto head = raw_.substr(0, *end);
                // One read may bring the head together with the first frame. Those extra bytes go
                // to the frame reader; dropping them would lose the challenge.
                reader_.feed(std::string_view(raw_).substr(*end));
                raw_.clear();
                return head;
            }
            auto more = read_some(5s);
            // On a timeout or a closed connection the part read so far is returned, so that a
            // failed check can print it.
            if (!more) return raw_;
            raw_ += *more;
        }
    }
    // The next frame; none at the end of the connection or after `limit`.
    std::optional<Frame> frame(std::chrono::milliseconds limit = 5s) {
        // Fixed once, so a frame that trickles in over many reads cannot stretch the limit.
        auto deadline = Clock::now() + limit;
        while (true) {
            // There are three outcomes: a failed result ends the search, an empty one means that
            // more bytes are needed, and a full one holds the frame. Buffered bytes are tried
            // before the socket is read, as one read can carry several frames.
            auto next = reader_.next();
            if (!next) return std::nullopt;
            if (*next) return std::move(**next);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            auto more = read_some(left);
            if (!more) return std::nullopt;
            reader_.feed(*more);
        }
    }
    // The frames before the next one of type `until`, which is taken too.
    std::vector<Frame> frames_until(Type until) {
        // Each frame gets its own 5 seconds. If `until` never comes, the test fails here and the
        // caller still gets what arrived.
        std::vector<Frame> got;
        while (auto f = frame()) {
            if (f->type == until) return got;
            got.push_back(std::move(*f));
        }
        ADD_FAILURE() << "no frame of type " << int(until);
        return got;
    }
    // Whether the server ends the connection within `limit`, whatever it sends before.
    bool ended(std::chrono::milliseconds limit = 5s) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // What is read here is thrown away and never reaches the frame reader, so frames of
            // interest have to be taken before this call.
            auto more = read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            // An empty read means either that time ran out or that the connection ended; open_
            // tells the two apart.
            if (!more) return !open_;
        }
        return false;
    }
    bool open() const { return open_; }

private:
    // What one read gives: nothing after `limit` or at the end (then open_ is false).
    std::optional<std::string> read_some(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        char buffer[65536];
        while (open_) {
            // Bytes that OpenSSL has already decrypted no longer make the socket readable, so
            // polling while some are pending could time out with data at hand.
            if (SSL_pending(ssl_) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                // Exactly zero still goes on to one poll that does not wait.
                if (left < 0ms) return std::nullopt;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
            }
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) return std::string(buffer, n);
            // WANT_READ means that no application data came yet, so the loop polls again with the
            // time left. Any other failure, a clean close included, counts as the end.
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) open_ = false;
            // SSL_get_error() also looks at the thread's error queue, which all clients in a test
            // share. An entry left behind could make a later read on another client look failed.
            ERR_clear_error();
        }
        return std::nullopt;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Turned false by read_some() alone; a failed write does not change it.
    bool open_ = true;
    // Holds bytes until the head is complete; from then on they go to reader_.
    std::string raw_;
    wire::FrameReader reader_;
};

// Each test calls start() itself so that it can choose its options first. Clients are locals of
// the test body, so they are gone before TearDown() stops the server.
class RelayServer : public ::testing::Test {
protected:
    void start(Options options = {}, const char* address = "127.0.0.1") {
        // sodium_init() gives 1 when the library is already set up, as it is from the second test
        // in a process on, so only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(identity_.write_pem(cert()));
        ASSERT_TRUE(identity_.write_key_pem(folder_ / "key.pem"));
        server_ = std::make_unique<Server>(options);
        // Port 0 keeps test runs from colliding. Listening comes before the thread starts, so
        // port() is settled when the first client asks for it.
        auto listening = server_->listen({address, 0}, cert(), folder_ / "key.pem");
        ASSERT_TRUE(listening.ok()) << listening.error();
        thread_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        // start() may have failed before it made the server, and then there is no thread to join.
        if (!server_) return;
        // stop() makes run() return; joining without it would wait forever.
        server_->stop();
        thread_.join();
    }
    std::filesystem::path cert() const { return folder_ / "cert.pem"; }
    std::unique_ptr<Client> client(int receive_buffer = 0) {
        // The server's own certificate file serves as the client's trust root.
        return std::make_unique<Client>(server_->port(), cert(), receive_buffer);
    }
    // A client logged in as the id of `seed`.
    std::unique_ptr<Client> logged_in(const Seed& seed) {
        auto c = client();
        c->login(seed);
        return c;
    }
    // A PING and its PONG: once it is back, the server has handled everything the client sent before it.
    static std::vector<Frame> round_trip(Client& c) {
        // A PING payload has to be 8 bytes; the fault cases below show 7 being refused. An empty
        // list returned from here means that the server had sent nothing else, neither a GONE nor
        // an ERROR.
        c.send(Type::ping, "syncsync");
        return c.frames_until(Type::pong);
    }
    static void expect_datagram(Client& to, const Id& from, std::string_view datagram) {
        // Takes the very next frame, so a stray frame ahead of the datagram fails the check too.
        // The ASSERTs leave this helper only; the test itself goes on.
        auto f = to.frame();
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->type, Type::recv);
        auto got = wire::read_addressed(f->payload);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->id, from);
        EXPECT_EQ(got->datagram, datagram);
    }

    testing_support::TempFolder folder_;
    testing_support::TlsIdentity identity_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// Plain bytes, so they can be built before main() without libsodium being ready.
const Seed alice = seed_of(1), bob = seed_of(2), carol = seed_of(3);

TEST_F(RelayServer, LoggedInClientsExchangeDatagrams) {
    start();
    auto a = client();
    auto welcome = a->login(alice);
    EXPECT_TRUE(welcome.starts_with("127.0.0.1:")) << welcome;
    auto b = logged_in(bob);

    a->send(Type::send, wire::addressed_payload(id_of(bob), "hello"));
    expect_datagram(*b, id_of(alice), "hello");
    // The largest payload allowed has to pass unchanged. In a SEND the id names the receiver, in
    // the RECV that comes out it names the sender.
    b->send(Type::send, wire::addressed_payload(id_of(alice), std::string(wire::max_datagram, 'x')));
    expect_datagram(*a, id_of(bob), std::string(wire::max_datagram, 'x'));
    b->send(Type::send, wire::addressed_payload(id_of(bob), "to myself"));
    expect_datagram(*b, id_of(bob), "to myself");

    a->send(Type::ping, "12345678");
    auto pong = a->frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, Type::pong);
    EXPECT_EQ(pong->payload, "12345678");
    // The counters are atomic, so they can be read here while the server thread runs.
    EXPECT_EQ(server_->stats().logins, 2u);
}

TEST_F(RelayServer, FaultsGetTheirErrorAndACloseWhileOthersGoOn) {
    start();
    auto a = logged_in(alice);
    auto b = logged_in(bob);
    // `act` commits the fault, after a full login as Carol if `login_first` is set and otherwise
    // right after the upgrade, when it gets the nonce to sign.
    struct Case {
        const char* error;
        bool login_first;
        std::function<void(Client&, const wire::Nonce&)> act;
    };
    // The raw frames are std::string literals because a C string would stop at the first zero
    // byte. The 95-byte login is one short of a 32-byte id and a 64-byte signature. The second
    // login carries an empty signature and still must be answered with "already logged in", so
    // that check comes before the signature's.
    const Case cases[] = {
        {"bad signature", false,
         [](Client& c, const wire::Nonce& nonce) {
             auto signature = wire::sign_login(nonce, carol);
             // One flipped bit keeps the length right, so the refusal must come from the signature
             // check and not from the parsing.
             signature[0] ^= 1;
             c.send(Type::login, wire::login_payload(id_of(carol), signature));
         }},
        {"bad signature", false,  // signed for another nonce
         [](Client& c, const wire::Nonce&) {
             c.send(Type::login, wire::login_payload(id_of(carol), wire::sign_login(wire::Nonce{}, carol)));
         }},
        {"bad login", false, [](Client& c, const wire::Nonce&) { c.send(Type::login, std::string(95, 'l')); }},
        {"already logged in", true,
         [](Client& c, const wire::Nonce&) { c.send(Type::login, wire::login_payload(id_of(carol), {})); }},
        {"login first", false,
         [](Client& c, const wire::Nonce&) { c.send(Type::send, wire::addressed_payload(id_of(alice), "x")); }},
        {"frame too large", false, [](Client& c, const wire::Nonce&) { c.write("\x04\x01\x00\x61"s); }},
        {"frame too large", true, [](Client& c, const wire::Nonce&) { c.write("\x04\xff\xff\xff"s); }},
        {"unknown frame type", true, [](Client& c, const wire::Nonce&) { c.write("\x0b\x00\x00\x00"s); }},
        {"unexpected frame", true, [](Client& c, const wire::Nonce&) { c.send(Type::welcome, "1.2.3.4:5"); }},
        {"bad datagram", true,
         [](Client& c, const wire::Nonce&) { c.send(Type::send, wire::addressed_payload(id_of(alice), "")); }},
        {"bad ping", false, [](Client& c, const wire::Nonce&) { c.send(Type::ping, "1234567"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto x = client();
        wire::Nonce nonce{};
        if (c.login_first) {
            // Carol can log in again in each round because the round before waited for her
            // connection to end; otherwise the replacement of an older login would get mixed in.
            x->login(carol);
        } else {
            nonce = x->upgrade();
        }
        c.act(*x, nonce);
        // The rest of what the client sends is never taken as frames.
        x->send(Type::send, wire::addressed_payload(id_of(alice), "after the fault"));
        auto error = x->frame();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->type, Type::error);
        EXPECT_EQ(error->payload, c.error);
        EXPECT_TRUE(x->ended());

        a->send(Type::send, wire::addressed_payload(id_of(bob), c.error));
        expect_datagram(*b, id_of(alice), c.error);
    }
    // Each faulty client also tried to send to Alice after its fault. Had the server taken one of
    // those frames, it would show up here ahead of the PONG.
    EXPECT_TRUE(round_trip(*a).empty());
}

TEST_F(RelayServer, SendToAnAbsentIdGetsOneGonePerSecond) {
    start();
    auto a = logged_in(alice);
    // All five go out well within a second, so one GONE has to stand for them all.
    for (int i = 0; i < 5; ++i) a->send(Type::send, wire::addressed_payload(id_of(carol), "nobody"));
    auto before = round_trip(*a);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].type, Type::gone);
    EXPECT_EQ(before[0].payload, bytes(id_of(carol)));

    {
        // Bob's client is destroyed at the end of this block, which closes his connection.
        auto b = logged_in(bob);
        a->send(Type::send, wire::addressed_payload(id_of(bob), "there"));
        expect_datagram(*b, id_of(alice), "there");
    }
    // Bob went: his id is absent again, and a GONE for him is not held back by the one for Carol.
    for (int i = 0; i < 100; ++i) {
        a->send(Type::send, wire::addressed_payload(id_of(bob), "gone"));
        // While the server still counts Bob as present it queues the datagram without a word, so
        // an empty list means try again. 100 tries with 20 ms between them give it about 2
        // seconds.
        auto frames = round_trip(*a);
        if (!frames.empty()) {
            EXPECT_EQ(frames[0].type, Type::gone);
            EXPECT_EQ(frames[0].payload, bytes(id_of(bob)));
            return;
        }
        std::this_thread::sleep_for(20ms);  // the server may not have seen the close yet
    }
    ADD_FAILURE() << "no GONE for a client that left";
}

TEST_F(RelayServer, AFullQueueDropsAndNobodyElseWaits) {
    Options options;
    // The 256 datagrams sent below stay under the default limit of 1024 frames, so it is this
    // limit of 262144 bytes that has to cause the drops.
    options.queue_bytes = 256u << 10;
    options.drain_limit = 500ms;
    start(options);
    auto stuck = client(16 << 10);  // reads nothing after its login
    stuck->login(bob);
    auto a = logged_in(alice);
    auto c = logged_in(carol);
    const std::string datagram(wire::max_datagram, 'd');
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(a->send(Type::send, wire::addressed_payload(id_of(bob), datagram)));
    // The sender is not told of a drop: no GONE and no ERROR, just its PONG. That the PONG comes
    // at all shows that Bob's full queue does not hold Alice up.
    EXPECT_TRUE(round_trip(*a).empty());
    EXPECT_GT(server_->stats().dropped, 0u);

    a->send(Type::send, wire::addressed_payload(id_of(carol), "still here"));
    expect_datagram(*c, id_of(alice), "still here");
    // The receiver that does not read is let go once its queue has not moved for the drain limit (reading here
    // would move it).
    std::this_thread::sleep_for(options.drain_limit + 4 * options.tick);
    EXPECT_TRUE(stuck->ended(10s));
}

TEST_F(RelayServer, ANewerLoginReplacesTheOlder) {
    start();
    auto first = logged_in(alice);
    auto second = logged_in(alice);
    auto error = first->frame();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->type, Type::error);
    EXPECT_EQ(error->payload, "logged in elsewhere");
    // Waiting for the older connection to end matters for what follows: its cleanup must not take
    // the id away from the newer one.
    EXPECT_TRUE(first->ended());

    auto b = logged_in(bob);
    b->send(Type::send, wire::addressed_payload(id_of(alice), "for the newer"));
    expect_datagram(*second, id_of(bob), "for the newer");
    // A GONE here would mean that the id had been lost when the older connection closed.
    EXPECT_TRUE(round_trip(*b).empty());
}

TEST_F(RelayServer, ConnectionsThatDoNotLogInInTimeAreDropped) {
    Options options;
    // With the default tick of 250 ms the timeout fires somewhere between 300 and roughly 550 ms
    // after the accept.
    options.login_limit = 300ms;
    start(options);
    auto upgraded = client();
    upgraded->upgrade();
    // A PING is answered before login, but it does not extend the login limit, which runs from the
    // accept.
    upgraded->send(Type::ping, "12345678");
    EXPECT_EQ(upgraded->frame()->type, Type::pong);
    auto error = upgraded->frame();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->payload, "login timeout");
    EXPECT_TRUE(upgraded->ended());

    // The limit also covers a client that never asks for the upgrade. Just the close is checked
    // here, not what is sent before it.
    auto idle = client();  // TLS only, no request
    EXPECT_TRUE(idle->ended());
}

TEST_F(RelayServer, OtherRequestsAreRefused) {
    start();
    struct Case {
        std::string request;
        std::string status;
    };
    // An unknown path gives 404 even with a proper upgrade, and the right path without the relay's
    // upgrade gives 426. A head that is too long gives 431, and the last case shows that the
    // server does not wait for its end to say so.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
        {wire::upgrade_request("/other/", "x"), "HTTP/1.1 404 "},
        {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 "},
        {"GET /relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 426 "},
        {"GET /relay HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"GET /relay HTTP/1.1\r\nX: " + std::string(9000, 'x'), "HTTP/1.1 431 "},  // no end in sight
    };
    for (const auto& c : cases) {
        auto x = client();
        x->write(c.request);
        auto head = x->read_head();
        EXPECT_TRUE(head.starts_with(c.status)) << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
        EXPECT_TRUE(x->ended());
    }
}

// The UDP side: a socket on 127.0.0.1 (or ::1) that sends probes to the relay's port.
class Prober {
public:
    // Binds to port 0 on loopback and reads back the port the system chose, which the tests
    // compare with the address in the answer. The same structure then becomes the destination, as
    // both ends have the same address and differ only in port.
    explicit Prober(std::uint16_t port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage at{};
        socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            reinterpret_cast<sockaddr_in6*>(&at)->sin6_family = AF_INET6;
            reinterpret_cast<sockaddr_in6*>(&at)->sin6_addr = in6addr_loopback;
        } else {
            reinterpret_cast<sockaddr_in*>(&at)->sin_family = AF_INET;
            reinterpret_cast<sockaddr_in*>(&at)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        // A reference into `at`, so the local port has to be copied out before the relay's port is
        // written over it.
        auto& at_port =
            v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port : reinterpret_cast<sockaddr_in*>(&at)->sin_port;
        local_port = ntohs(at_port);
        at_port = htons(port);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&at), size);
    }
    ~Prober() { ::close(fd_); }
    void send(std::string_view datagram) { ::send(fd_, datagram.data(), datagram.size(), 0); }
    // Gives nothing both on a timeout and on a socket error.
    std::optional<std::string> receive(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buffer[2048];
        auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, n);
    }
    std::uint16_t local_port = 0;

private:
    int fd_;
};

TEST_F(RelayServer, TheProbeAnswersWithTheSourceAddressWithinItsRate) {
    start();
    Prober prober(server_->port());
    wire::Token token;
    token.fill(7);
    // Two malformed probes go first, one cut short and one with a byte too many. Had either been
    // answered, there would be a second answer to find below.
    prober.send("zelk-probe");
    prober.send(wire::probe_request(token) + "x");
    prober.send(wire::probe_request(token));
    auto answer = prober.receive(5s);
    ASSERT_TRUE(answer.has_value());
    auto read = wire::read_probe_answer(*answer);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->token, token);
    EXPECT_EQ(read->address, "127.0.0.1:" + std::to_string(prober.local_port));
    EXPECT_FALSE(prober.receive(100ms).has_value());  // the malformed two got nothing

    auto began = Clock::now();
    // Three times the burst of 100, so the limit is reached unless the sending itself takes about
    // two seconds.
    for (int i = 0; i < 300; ++i) prober.send(wire::probe_request(token));
    auto elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    // Probes over the rate are dropped, not delayed, so 300 ms of silence means that the answers
    // are over. The upper bound starts at 100 because the wait above let the bucket fill up again.
    // If sending took 0.045 s, up to 100 + int(100 * 0.055) = 105 answers are allowed.
    int answers = 0;
    while (prober.receive(300ms)) ++answers;
    // The bucket had 99 left after the first answer and refills at 100 a second.
    EXPECT_LE(answers, 100 + static_cast<int>(100 * (elapsed + 0.01)));
    EXPECT_GE(answers, 99);
    EXPECT_GT(server_->stats().probes_limited, 0u);
}

TEST_F(RelayServer, ADualStackListenerShowsEachFamilyInItsOwnForm) {
    start({}, "::");
    auto welcome = client()->login(alice);
    EXPECT_TRUE(welcome.starts_with("127.0.0.1:")) << welcome;
    wire::Token token;
    token.fill(1);
    for (bool v6 : {false, true}) {
        Prober prober(server_->port(), v6);
        prober.send(wire::probe_request(token));
        auto answer = prober.receive(5s);
        ASSERT_TRUE(answer.has_value()) << v6;
        auto read = wire::read_probe_answer(*answer);
        ASSERT_TRUE(read.has_value());
        // An IPv6 address is put in brackets so that its colons cannot be confused with the one
        // before the port.
        EXPECT_EQ(read->address, (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(prober.local_port));
    }
}

TEST(RelayListen, AddressesAreRead) {
    struct Case {
        const char* text;
        const char* address;  // null: refused
        std::uint16_t port;
    };
    // The refused ones are a missing port, an IPv6 address without brackets, a port one above the
    // 16-bit range, an empty port, a host name and trailing text after the port.
    const Case cases[] = {
        {"0.0.0.0:4433", "0.0.0.0", 4433}, {"[::]:0", "::", 0},     {"[::1]:65535", "::1", 65535},
        {"127.0.0.1", nullptr, 0},         {"::1:80", nullptr, 0},  {"1.2.3.4:65536", nullptr, 0},
        {"1.2.3.4:", nullptr, 0},          {"host:80", nullptr, 0}, {"1.2.3.4:8x", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto read = parse_listen(c.text);
        EXPECT_EQ(read.ok(), c.address != nullptr) << c.text;
        if (read && c.address) {
            EXPECT_EQ(read->address, c.address);
            EXPECT_EQ(read->port, c.port);
        }
    }
}

TEST(RelayProgram, WritesItsPortServesAndEndsOnSigterm) {
    ASSERT_GE(sodium_init(), 0);
    testing_support::TempFolder folder;
    testing_support::TlsIdentity identity;
    ASSERT_TRUE(identity.write_pem(folder / "cert.pem"));
    ASSERT_TRUE(identity.write_key_pem(folder / "key.pem"));
    auto ready = folder / "port";
    // With port 0 the test cannot know the port beforehand; the program writes it to the ready
    // file.
    std::vector<std::string> args = {ZELK_RELAY_PROGRAM, "--listen",          "127.0.0.1:0",
                                     "--cert",           folder / "cert.pem", "--key",
                                     folder / "key.pem", "--ready-file",      ready};
    // These pointers lead into the strings of `args`, which therefore must stay unchanged until
    // execv(). The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The arguments were built before the fork, so the child does nothing but execv(). If that
    // fails, _exit() ends it without running the test process's exit handlers or flushing its
    // buffers a second time.
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string port_text;
    // Polls for up to 5 seconds. A file that is not there yet leaves the text empty, and so does a
    // program that never started.
    for (int i = 0; i < 500 && port_text.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(ready);
        std::getline(in, port_text);
    }
    ASSERT_FALSE(port_text.empty());
    auto port = static_cast<std::uint16_t>(std::stoi(port_text));
    {
        Client a(port, folder / "cert.pem");
        a.login(alice);
        Client b(port, folder / "cert.pem");
        b.login(bob);
        a.send(Type::send, wire::addressed_payload(id_of(bob), "through the program"));
        auto f = b.frame();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->type, Type::recv);
    }
    ::kill(pid, SIGTERM);
    // A process killed by SIGTERM itself would not count as exited, so the program has to catch
    // the signal and end with status 0. waitpid() also clears away the child.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace relay
