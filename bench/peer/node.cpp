// node.cpp — our side of the peer benchmark: a TolvoZelk node bound LAN-only on 127.0.0.1, driven the way the
// page drives it (listen, accept, connect, framed writes and reads), in one of two processes.
//
//   bench_peer_node serve                         prints "READY <id hex> <port>", serves until stdin ends
//   bench_peer_node throughput PORT ID BYTES MSG  BYTES in messages of MSG, then an empty message; ends on the answer
//   bench_peer_node connects PORT ID N            N connects one after another; their streams closed at the end
//   bench_peer_node idle PORT ID WARM N           WARM then N connections with one stream and a 5-byte message each
//
// The server accepts every stream and reads its messages; an empty message is answered with a one-byte message and
// the stream closed. The clients print one JSON object; `idle` prints "warm" and "ready" and waits for a line on
// stdin after each, so that the runner can read both processes' memory. The node's completions run on one Asio
// thread of this program; the main thread waits on them.
#include "peer/zelk.h"
#include "wait_for.h"

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_peer_node: %s\n", what.c_str());
    std::exit(1);
}

using testing_support::wait_for;

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error());
    return std::move(*r);
}
void must(Result<void> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error());
}

NodeOptions options() {
    NodeOptions o;
    o.quic.bind = {quic::Address(asio::ip::make_address("127.0.0.1"), 0)};
    // The idle measure holds 210 connections on one node; the default cap of 128 would refuse them.
    o.quic.max_connections = 1024;
    o.quic.max_handshakes = 64;
    return o;
}

std::shared_ptr<Node> bind(asio::io_context& io, char fill) {
    return must(
        wait_for<Result<std::shared_ptr<Node>>>([&](auto done) {
            bind_node(BindRequest{SecretKey(std::string(32, fill)), false, true}, options(), io.get_executor(), done);
        }),
        "bind");
}

// Server: every stream's messages are read; an empty one is answered and ends the stream.
void serve_stream(std::shared_ptr<Node> node, std::string id) {
    node->read(id, [node, id](Result<std::optional<std::string>> message) {
        if (!message || !*message) return static_cast<void>(node->close(id));
        if (!(*message)->empty()) return serve_stream(node, id);
        node->write(id, "k", [node, id](Result<void>) { static_cast<void>(node->close(id)); });
    });
}

void accept_loop(std::shared_ptr<Node> node) {
    node->accept(std::string(default_alpn), [node](Result<std::optional<OpenedStream>> in) {
        if (!in) die("accept: " + in.error());
        if (!*in) return;
        serve_stream(node, (*in)->id);
        accept_loop(node);
    });
}

EndpointAddr target(const char* port, const char* id) {
    EndpointAddr peer;
    peer.id = must(parse_id(id), "id");
    // Loopback only: the ticket would also list interface addresses, which this benchmark never sends to.
    peer.addresses = {quic::Address(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port)))};
    return peer;
}

OpenedStream connect(Node& node, const EndpointAddr& peer) {
    return must(wait_for<Result<OpenedStream>>([&](auto done) { node.connect(peer, std::string(default_alpn), done); }),
                "connect");
}

void write(Node& node, const std::string& id, std::string payload) {
    must(wait_for<Result<void>>([&](auto done) { node.write(id, std::move(payload), done); }), "write");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void hold(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: serve | throughput PORT ID BYTES MSG | connects PORT ID N | idle PORT ID WARM N");
    std::string mode = argv[1];
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    int status = 0;
    {
        if (mode == "serve") {
            auto node = bind(io, 'S');
            must(node->listen(std::string(default_alpn)), "listen");
            accept_loop(node);
            std::printf("READY %s %u\n", id_text(node->endpoint_id()).c_str(), *node->port());
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            node->retire([] {});
        } else if (argc >= 5) {
            auto node = bind(io, 'C');
            auto peer = target(argv[2], argv[3]);
            if (mode == "throughput" && argc >= 6) {
                auto stream = connect(*node, peer);
                std::uint64_t total = std::stoull(argv[4]);
                std::size_t size = std::stoul(argv[5]);
                std::string message(size, '\0');
                for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 7);
                auto started = Clock::now();
                for (std::uint64_t sent = 0; sent < total; sent += size) write(*node, stream.id, message);
                write(*node, stream.id, "");
                auto answer =
                    must(wait_for<Result<std::optional<std::string>>>([&](auto done) { node->read(stream.id, done); }),
                         "read");
                if (!answer) die("no answer");
                std::printf("{\"seconds\": %.6f}\n", seconds_since(started));
                static_cast<void>(node->close(stream.id));
            } else if (mode == "connects") {
                int n = std::stoi(argv[4]);
                std::string out;
                std::vector<std::string> opened;
                for (int i = 0; i < n; ++i) {
                    auto started = Clock::now();
                    opened.push_back(connect(*node, peer).id);
                    out += fmt::format("{}{:.6f}", i ? ", " : "", seconds_since(started) * 1000);
                }
                for (const auto& id : opened) static_cast<void>(node->close(id));
                std::printf("{\"ms\": [%s]}\n", out.c_str());
            } else if (mode == "idle" && argc >= 6) {
                auto connect_some = [&](int n) {
                    for (int i = 0; i < n; ++i) write(*node, connect(*node, peer).id, "hello");
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                };
                connect_some(std::stoi(argv[4]));
                hold("warm");
                connect_some(std::stoi(argv[5]));
                hold("ready");
                std::printf("{\"streams\": %d}\n", node->status()["openStreams"].get<int>());
            } else {
                die("unknown mode " + mode);
            }
            node->retire([] {});
        } else {
            die("missing arguments");
        }
    }
    std::fflush(stdout);
    work.reset();
    io.stop();
    runner.join();
    return status;
}
