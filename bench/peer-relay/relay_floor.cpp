// relay_floor.cpp — the floor of the relay benchmark: a bare TLS client sends datagram-sized frames through a bare
// TLS forwarder to a bare TLS receiver, all on 127.0.0.1, and the transfer is timed.
//
// The frames are the relay's own (wire: type, 3-byte length, destination id, payload); --payload bytes each
// (1,200 by default: a QUIC packet over the relay), --mib MiB of payload in all. The client writes up to 64 KiB of
// frames per TLS write. The forwarder does the least a relay must: it finds the frame edges in what it read, turns
// each SEND into a RECV with the sender's id in place of the destination's, and writes all the whole frames of one
// read in one TLS write. The receiver counts payload bytes. The clock starts when all three are connected and
// stops when the receiver has every byte. No queue, no login, no table: what a relay cannot do without.
//
// With --relay PATH the same two clients go through that zelk-relay program in place of the bare forwarder: they
// upgrade and log in first (untimed), and the relay may drop what would overfill the receiver's queue, so the
// receiver stops at every byte or after a second without any, and the bytes it got are reported. That shows the
// relay server's own cost beside the floor; the benchmark's measure is the relayed stream of run.py.
//
// Three threads, blocking OpenSSL, a self-signed certificate from the test support that the two clients trust.
// Prints one JSON object: {"rounds": [seconds, ...], "median": seconds, "mib": N, "payload": N, "delivered":
// [fraction of the payload bytes, ...]}.
#include "peer/relay_wire.h"
#include "tls_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char send_type = 4, recv_type = 5;
constexpr std::size_t head = 4, id = 32;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "relay_floor: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

int listener(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) die("listen");
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
    return fd;
}

void no_delay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

SSL* connect_tls(SSL_CTX* ctx, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
    no_delay(fd);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("client handshake");
    return ssl;
}

SSL* accept_tls(SSL_CTX* ctx, int listening) {
    int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0) die("accept");
    no_delay(fd);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) die("server handshake");
    return ssl;
}

void write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, static_cast<int>(size));
        if (n <= 0) die("write");
        data += n;
        size -= n;
    }
}

void close_tls(SSL* ssl) {
    SSL_shutdown(ssl);
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
}

// Calls `each(frame, payload length)` for every whole frame at the front of `data`; the bytes they take.
template <class Each>
std::size_t whole_frames(char* data, std::size_t have, Each each) {
    std::size_t at = 0;
    while (have - at >= head) {
        auto* p = reinterpret_cast<unsigned char*>(data + at);
        std::size_t length = std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        if (have - at < head + length) break;
        each(p, length);
        at += head + length;
    }
    return at;
}

void forward(SSL* from, SSL* to) {
    const char sender_id[id] = {'s'};
    std::vector<char> buffer(256u << 10);
    std::size_t have = 0;
    while (true) {
        int n = SSL_read(from, buffer.data() + have, static_cast<int>(buffer.size() - have));
        if (n <= 0) break;
        have += n;
        auto at = whole_frames(buffer.data(), have, [&](unsigned char* p, std::size_t length) {
            if (p[0] != send_type || length <= id) die("not a SEND frame");
            p[0] = recv_type;
            std::memcpy(p + head, sender_id, id);
        });
        if (at > 0) write_all(to, buffer.data(), at);
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
    }
    close_tls(from);
    close_tls(to);
}

// Logs in through the relay on `ssl` as the id of `seed` (upgrade, challenge, login, welcome).
void log_in(SSL* ssl, const std::array<std::uint8_t, 32>& seed) {
    namespace wire = zelk::relay;
    auto request = wire::upgrade_request("/", "127.0.0.1");
    write_all(ssl, request.data(), request.size());
    std::string head;
    wire::FrameReader reader;
    char buffer[4096];
    auto frame = [&]() -> wire::Frame {
        while (true) {
            auto next = reader.next();
            if (!next) die("bad frame from the relay");
            if (*next) return std::move(**next);
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) die("the relay closed");
            reader.feed(std::string_view(buffer, n));
        }
    };
    while (!wire::head_end(head)) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) die("no upgrade");
        head.append(buffer, n);
    }
    auto end = *wire::head_end(head);
    if (!wire::check_upgrade_response(head.substr(0, end))) die("upgrade refused");
    reader.feed(std::string_view(head).substr(end));
    auto challenge = frame();
    auto nonce = wire::read_challenge(challenge.payload);
    if (challenge.type != wire::Type::challenge || !nonce) die("no challenge");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    wire::Id id;
    std::memcpy(id.data(), pk, id.size());
    auto login = wire::encode(wire::Type::login, wire::login_payload(id, wire::sign_login(*nonce, seed)));
    write_all(ssl, login.data(), login.size());
    if (frame().type != wire::Type::welcome) die("no welcome");
    if (reader.pending() != 0) die("frames after the welcome");
}

std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return seed;
}

struct Round {
    double seconds;
    double delivered;  // the fraction of the payload bytes the receiver got
};

// One transfer: through a bare forwarder of this process, or through the relay at `relay_port` when it is not 0.
Round one_round(SSL_CTX* server, SSL_CTX* client, std::size_t total, std::size_t payload, std::uint16_t relay_port) {
    std::uint16_t in_port = relay_port, out_port = relay_port;
    int in = -1, out = -1;
    if (!relay_port) {
        in = listener(in_port);
        out = listener(out_port);
    }
    std::barrier ready(relay_port ? 2 : 3);
    Clock::time_point start, end;
    std::size_t got = 0;

    std::thread forwarder;
    if (!relay_port) {
        forwarder = std::thread([&] {
            SSL* to = accept_tls(server, out);
            SSL* from = accept_tls(server, in);
            ready.arrive_and_wait();
            forward(from, to);
        });
    }
    std::thread receiver([&] {
        SSL* ssl = connect_tls(client, out_port);
        if (relay_port) log_in(ssl, seed_of(2));
        ready.arrive_and_wait();
        std::vector<char> buffer(256u << 10);
        std::size_t have = 0;
        end = Clock::now();
        while (got < total) {
            // Through the relay, datagrams may be dropped: a second without any ends the transfer.
            pollfd p{SSL_get_fd(ssl), POLLIN, 0};
            if (relay_port && SSL_pending(ssl) == 0 && ::poll(&p, 1, 1000) == 0) break;
            int n = SSL_read(ssl, buffer.data() + have, static_cast<int>(buffer.size() - have));
            if (n <= 0) die("receiver read");
            have += n;
            auto at = whole_frames(buffer.data(), have, [&](unsigned char* p, std::size_t length) {
                if (p[0] != recv_type) die("not a RECV frame");
                got += length - id;
            });
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            end = Clock::now();
        }
        close_tls(ssl);
    });

    SSL* ssl = connect_tls(client, in_port);
    std::string frame(head + id + payload, 'p');
    frame[0] = static_cast<char>(send_type);
    std::memset(frame.data() + head, 'r', id);
    if (relay_port) {
        log_in(ssl, seed_of(1));
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pk, sk, seed_of(2).data());
        std::memcpy(frame.data() + head, pk, id);
    }
    std::string batch;
    ready.arrive_and_wait();
    start = Clock::now();
    for (std::size_t sent = 0; sent < total;) {
        batch.clear();
        while (sent < total && batch.size() + frame.size() <= (64u << 10)) {
            std::size_t n = std::min(payload, total - sent);
            std::size_t length = id + n;
            frame[1] = static_cast<char>(length >> 16);
            frame[2] = static_cast<char>(length >> 8);
            frame[3] = static_cast<char>(length);
            batch.append(frame, 0, head + length);
            sent += n;
        }
        write_all(ssl, batch.data(), batch.size());
    }
    receiver.join();
    close_tls(ssl);
    if (forwarder.joinable()) forwarder.join();
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return {std::chrono::duration<double>(end - start).count(), double(got) / double(total)};
}

// zelk-relay started with the bench's certificate; its pid and port.
std::pair<pid_t, std::uint16_t> start_relay(const char* program, const std::filesystem::path& folder) {
    auto ready = folder / "port";
    std::string cert = folder / "cert.pem", key = folder / "key.pem", port_file = ready;
    const char* argv[] = {program, "--listen",  "127.0.0.1:0",  "--cert",          cert.c_str(),
                          "--key", key.c_str(), "--ready-file", port_file.c_str(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(program, const_cast<char**>(argv));
        ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(ready);
        int port = 0;
        if (in >> port && port > 0) return {pid, static_cast<std::uint16_t>(port)};
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) die("zelk-relay ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("zelk-relay wrote no port");
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* usage = "usage: %s [--rounds 1..100] [--mib 1..4096] [--payload 1..65536] [--relay PATH]\n";
    int rounds = 3;
    std::size_t mib = 256, payload = 1200;
    const char* relay = nullptr;
    if ((argc - 1) % 2 != 0) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        long value = std::atol(argv[i + 1]);
        if (name == "--rounds" && value >= 1 && value <= 100) {
            rounds = static_cast<int>(value);
        } else if (name == "--mib" && value >= 1 && value <= 4096) {
            mib = value;
        } else if (name == "--payload" && value >= 1 && value <= 65536) {
            payload = value;
        } else if (name == "--relay") {
            relay = argv[i + 1];
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    if (sodium_init() < 0) die("libsodium");
    ::signal(SIGPIPE, SIG_IGN);

    testing_support::TlsIdentity identity;
    auto folder = std::filesystem::temp_directory_path() / ("relay-floor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    if (!identity.write_pem(folder / "cert.pem") || !identity.write_key_pem(folder / "key.pem")) {
        die("cannot write the certificate");
    }
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, identity.cert.get());
    SSL_CTX_use_PrivateKey(server, identity.key.get());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(client, (folder / "cert.pem").c_str(), nullptr) != 1) die("trust anchor");
    pid_t relay_pid = 0;
    std::uint16_t relay_port = 0;
    if (relay) std::tie(relay_pid, relay_port) = start_relay(relay, folder);

    std::vector<Round> done;
    for (int i = 0; i < rounds; ++i) done.push_back(one_round(server, client, mib << 20, payload, relay_port));
    if (relay_pid) {
        ::kill(relay_pid, SIGTERM);
        ::waitpid(relay_pid, nullptr, 0);
    }
    std::filesystem::remove_all(folder);

    std::vector<double> sorted;
    for (auto& r : done) sorted.push_back(r.seconds);
    std::sort(sorted.begin(), sorted.end());
    double median =
        sorted.size() % 2 ? sorted[sorted.size() / 2] : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf("{\"rounds\": [");
    for (std::size_t i = 0; i < done.size(); ++i) std::printf("%s%.4f", i ? ", " : "", done[i].seconds);
    std::printf("], \"delivered\": [");
    for (std::size_t i = 0; i < done.size(); ++i) std::printf("%s%.4f", i ? ", " : "", done[i].delivered);
    std::printf("], \"median\": %.4f, \"mib\": %zu, \"payload\": %zu}\n", median, mib, payload);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
    return 0;
}
