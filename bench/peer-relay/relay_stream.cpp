// relay_stream.cpp — the relayed side of the relay benchmark: two nodes in this process bound against a zelk-relay
// of their own (on 127.0.0.1, with a certificate made for the run), direct UDP between them dropped, and one stream
// from one to the other carrying N MiB in 1 MiB messages. Prints one JSON line: the median and every round's
// seconds, the time to online (the first node's bind) and the time from letting UDP through to a direct path.
//
// With --discovery it times discovery instead, and must run under tests/support/netns.py (mDNS never runs in the
// host's network): per round a node on each side of the veth pair, both bound at once with mDNS and the
// product's discovery timings, timed from the start of the binds until each has logged the other as found in the
// local network (the node's own "found" line, taken from its log as it is written); the slower node's time is the
// round's. Prints {"discovery": median, "discovery_rounds": [...]}.
//
// Usage: bench_relay_stream --relay-program PATH [--mib N] [--rounds R]
//        bench_relay_stream --discovery [--rounds R]
#include "common/json.h"
#include "common/log.h"
#include "peer/ids.h"
#include "peer/zelk.h"
#include "temp_folder.h"
#include "tls_identity.h"
#include "wait_for.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing_support::wait_for;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& text) {
    std::cerr << "bench_relay_stream: " << text << "\n";
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Notes when the node's "found {peer} in the local network" line for each peer is first written.
class FoundLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::optional<Clock::time_point> at(const std::string& peer) {
        std::lock_guard lock(mutex_);
        auto it = found_.find(peer);
        if (it == found_.end()) return std::nullopt;
        return it->second;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        found_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static constexpr std::string_view prefix = "zelk: found ", suffix = " in the local network";
        std::string_view text(msg.payload.data(), msg.payload.size());
        if (!text.starts_with(prefix) || !text.ends_with(suffix)) return;
        found_.try_emplace(std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size())),
                           Clock::now());
    }
    void flush_() override {}

private:
    std::map<std::string, Clock::time_point> found_;  // short id → when its line was written
};

// Binds a node with mDNS (LAN only) on a thread of the network namespace `netns` (empty: this one); that thread's
// namespace is where its sockets live.
std::thread bind_lan(asio::io_context& io, char fill, const std::string& netns, std::shared_ptr<zelk::Node>& out) {
    return std::thread([&io, fill, netns, &out] {
        if (!netns.empty()) {
            int fd = ::open(("/proc/" + netns + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) die("cannot enter side B");
            ::close(fd);
        }
        zelk::NodeOptions options;
        options.quic.bind = {zelk::quic::Address(asio::ip::make_address("0.0.0.0"), 0)};
        auto bound = wait_for<common::Result<std::shared_ptr<zelk::Node>>>([&](auto done) {
            zelk::bind_node(zelk::BindRequest{zelk::SecretKey(std::string(32, fill)), true, true}, options,
                            io.get_executor(), done);
        });
        if (!bound) die(bound.error());
        if (!(*bound)->mdns()) die("mDNS did not start");
        out = *bound;
    });
}

int discovery(int rounds) {
    const char* side_b = std::getenv("TOLVO_TEST_NETNS_B");
    if (!side_b) die("--discovery runs under tests/support/netns.py");
    auto found = std::make_shared<FoundLines>();
    logging::target("tolvo_zelk")->sinks().push_back(found);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        found->clear();
        std::shared_ptr<zelk::Node> a, b;
        auto started = Clock::now();
        auto binding_a = bind_lan(io, 'a', "", a);
        auto binding_b = bind_lan(io, 'b', side_b, b);
        binding_a.join();
        binding_b.join();
        auto a_name = zelk::short_id(a->endpoint_id()), b_name = zelk::short_id(b->endpoint_id());
        std::optional<Clock::time_point> a_found, b_found;
        for (int i = 0; i < 1000 && !(a_found && b_found); ++i) {
            std::this_thread::sleep_for(10ms);
            a_found = found->at(b_name);  // A's line names B
            b_found = found->at(a_name);
        }
        if (!a_found || !b_found) die("the nodes did not find each other within 10 s");
        times.push_back(seconds(std::max(*a_found, *b_found) - started));
        for (auto& node : {a, b}) wait_for<bool>([&](auto done) { node->retire([done] { done(true); }); });
    }
    common::json::Value result = common::json::Value::object();
    result["discovery"] = median(times);
    result["discovery_rounds"] = times;
    std::cout << result.dump() << std::endl;
    work.reset();
    io.stop();
    runner.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    int mib = 256, rounds = 3;
    bool lan = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--discovery") {
            lan = true;
            continue;
        }
        if (i + 1 == argc) break;
        if (name == "--relay-program") program = argv[i + 1];
        if (name == "--mib") mib = std::stoi(argv[i + 1]);
        if (name == "--rounds") rounds = std::stoi(argv[i + 1]);
        ++i;
    }
    if (lan) return discovery(rounds);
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

    common::json::Value result = common::json::Value::object();
    result["mib"] = mib;
    result["median"] = median(times);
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
