// relay_stream.cpp — the relayed side of the relay benchmark: two nodes in this process bound against a zelk-relay
// of their own (on 127.0.0.1, with a certificate made for the run), direct UDP between them dropped, and one stream
// from one to the other carrying N MiB in 1 MiB messages. Prints one JSON line: the median and every round's
// seconds, the time to online (the first node's bind) and the time from letting UDP through to a direct path.
//
// Usage: bench_relay_stream --relay-program PATH [--mib N] [--rounds R]
#include "common/json.h"
#include "peer/zelk.h"
#include "temp_folder.h"
#include "tls_identity.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class T, class Start>
T wait_for(Start start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return f.get();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& text) {
    std::cerr << "bench_relay_stream: " << text << "\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    int mib = 256, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--relay-program") program = argv[i + 1];
        if (name == "--mib") mib = std::stoi(argv[i + 1]);
        if (name == "--rounds") rounds = std::stoi(argv[i + 1]);
    }
    if (program.empty()) die("--relay-program is needed");

    testing_support::TempFolder folder("bench-relay-stream");
    testing_support::TlsIdentity identity;
    auto cert = folder.path() / "cert.pem", key = folder.path() / "key.pem", ready = folder.path() / "port";
    if (!identity.write_pem(cert) || !identity.write_key_pem(key)) die("cannot write the certificate");
    std::vector<std::string> args = {program, "--listen",   "127.0.0.1:0",  "--cert",      cert.string(),
                                     "--key", key.string(), "--ready-file", ready.string()};
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t relay = 0;
    if (posix_spawn(&relay, raw[0], nullptr, nullptr, raw.data(), environ) != 0) die("cannot start the relay");
    unsigned port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(ready);
        in >> port;
    }
    if (port == 0) die("the relay did not start");

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto blocked = std::make_shared<std::atomic<bool>>(true);
    zelk::NodeOptions options;
    options.quic.bind = {zelk::quic::Address(asio::ip::make_address("127.0.0.1"), 0)};
    options.relays = {"https://127.0.0.1:" + std::to_string(port) + "/"};
    options.extra_ca_file = cert;
    options.online_wait = 10s;
    options.quic.inbound_filter = [blocked](zelk::quic::Datagram d) {
        if (blocked->load()) return std::vector<zelk::quic::Datagram>();
        return std::vector<zelk::quic::Datagram>{std::move(d)};
    };
    auto bind = [&](char fill) {
        auto bound = wait_for<common::Result<std::shared_ptr<zelk::Node>>>([&](auto done) {
            zelk::bind_node(zelk::BindRequest{zelk::SecretKey(std::string(32, fill)), false, false}, options,
                            io.get_executor(), done);
        });
        if (!bound) die(bound.error());
        return *bound;
    };
    auto started = Clock::now();
    auto b = bind('b');
    double online = seconds(Clock::now() - started);
    auto a = bind('a');
    if (b->status()["homeRelay"].is_null() || a->status()["homeRelay"].is_null()) die("no home relay");
    if (!b->listen(std::string(zelk::default_alpn))) die("cannot listen");

    auto peer = zelk::parse_peer(*b->ticket());
    auto out = wait_for<common::Result<zelk::OpenedStream>>(
        [&](auto done) { a->connect(*peer, std::string(zelk::default_alpn), done); });
    if (!out) die(out.error());
    auto written = wait_for<common::Result<void>>([&](auto done) { a->write(out->id, "hello", done); });
    auto in = wait_for<common::Result<std::optional<zelk::OpenedStream>>>(
        [&](auto done) { b->accept(std::string(zelk::default_alpn), done); });
    if (!written || !in || !*in) die("no stream");
    auto in_id = (*in)->id;
    auto hello = wait_for<common::Result<std::optional<std::string>>>([&](auto done) { b->read(in_id, done); });
    if (!hello || !*hello) die("no first message");
    if (a->info(out->id).value()["selected"]["kind"] != "relay") die("the stream is not relayed");

    std::string message(1u << 20, 'm');
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        std::thread writer([&] {
            for (int i = 0; i < mib; ++i) {
                auto w = wait_for<common::Result<void>>([&](auto done) { a->write(out->id, message, done); });
                if (!w) die(w.error());
            }
        });
        for (int i = 0; i < mib; ++i) {
            auto got = wait_for<common::Result<std::optional<std::string>>>([&](auto done) { b->read(in_id, done); });
            if (!got || !*got || (*got)->size() != message.size()) die("a message went wrong");
        }
        writer.join();
        times.push_back(seconds(Clock::now() - t0));
    }
    if (a->info(out->id).value()["selected"]["kind"] != "relay") die("the stream left the relay while measured");

    auto let_through = Clock::now();
    blocked->store(false);
    double to_direct = -1;
    for (int i = 0; i < 2000; ++i) {
        if (a->info(out->id).value()["selected"]["kind"] == "direct") {
            to_direct = seconds(Clock::now() - let_through);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }

    auto sorted = times;
    std::sort(sorted.begin(), sorted.end());
    common::json::Value result = common::json::Value::object();
    result["mib"] = mib;
    result["median"] = sorted[sorted.size() / 2];
    result["rounds"] = times;
    result["online"] = online;
    if (to_direct >= 0) result["to_direct"] = to_direct;
    std::cout << result.dump() << std::endl;

    a.reset();
    b.reset();
    work.reset();
    io.stop();
    runner.join();
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    return 0;
}
