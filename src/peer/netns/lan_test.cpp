// lan_test.cpp — discovery between two network namespaces joined by veth (tests/support/netns.py), never in the
// host's: CTest runs this program under `netns.py --`, which puts it on side A (10.77.0.1, fd77::1) and names side
// B's namespace in TOLVO_TEST_NETNS_B; a node "on side B" is bound on a thread that entered that namespace, so its
// sockets live there. Run any other way, every test skips.
//
// Cases: two nodes list each other in lanPeers and connect by bare id over IPv4 and over IPv6 ULA; a retired
// node's goodbye removes it at once and its return logs the found line again; a silent node goes with its TTL;
// python3-zeroconf as a foreign DNS-SD peer and as a browser of our type; the engine's cache against packets that
// are not on-link or do not read, and its caps and TTLs; its queries' back-off, announcements and goodbye as the
// link sees them (TTL 255).
#include "peer/lan.h"
#include "log_capture.h"
#include "peer/lan_mdns.h"
#include "peer/test_ids.h"
#include "peer/zelk.h"

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* side_b() { return std::getenv("TOLVO_TEST_NETNS_B"); }

// Runs `work` on a thread inside side B's network namespace and waits for it.
template <class F>
auto in_b(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    std::thread([&] {
        int fd = ::open((std::string("/proc/") + side_b() + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
        ::close(fd);
        task();
    }).join();
    return result.get();
}

// Runs a shell command on side B (nft and friends).
void run_in_b(const std::string& command) {
    auto full = std::string(std::getenv("TOLVO_TEST_NETNS_B_PREFIX")) + " " + command;
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
}

template <class Test>
bool eventually(Test test, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (test()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return test();
}

mdns::Options quick_mdns(std::chrono::seconds ttl) {
    mdns::Options o;
    o.host_ttl = o.service_ttl = ttl;
    return o;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string b32(const Id& id) {
    return common::ascii_lower(base32_encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())));
}

class Lan : public ::testing::Test {
public:
    Lan() : runner([this] { io.run(); }) {}
    void SetUp() override {
        if (!side_b()) GTEST_SKIP() << "not inside netns.py";
    }
    ~Lan() override {
        a.reset();
        b.reset();
        work.reset();
        io.stop();
        runner.join();
    }

    std::shared_ptr<Node> bind(char fill, NodeOptions options) {
        auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Node>>>>();
        auto f = promise->get_future();
        bind_node(BindRequest{SecretKey(std::string(32, fill)), true, true}, options, io.get_executor(),
                  [promise](Result<std::shared_ptr<Node>> r) { promise->set_value(std::move(r)); });
        auto bound = f.get();
        EXPECT_TRUE(bound.ok()) << bound.error();
        return bound ? *bound : nullptr;
    }
    std::shared_ptr<Node> bind_b(char fill, NodeOptions options) {
        return in_b([&] { return bind(fill, options); });
    }

    static bool lists(const Node& node, const Id& id) {
        auto status = node.status();
        for (const auto& peer : status["lanPeers"]) {
            if (peer == id_text(id)) return true;
        }
        return false;
    }

    template <class T, class Start>
    static T wait_for(Start start) {
        auto promise = std::make_shared<std::promise<T>>();
        auto f = promise->get_future();
        start([promise](T value) { promise->set_value(std::move(value)); });
        if (f.wait_for(30s) != std::future_status::ready) std::abort();
        return f.get();
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread runner;
    std::shared_ptr<Node> a, b;
};

TEST_F(Lan, NodesListEachOtherAndConnectByBareId) {
    struct Case {
        const char* family;
        const char* bind;
        const char* b_address;  // the start of the path's remote address on A's side
    };
    const Case cases[] = {{"IPv4", "0.0.0.0", "10.77.0.2:"}, {"IPv6 ULA", "::", "[fd77::2]:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        NodeOptions options;
        options.quic.bind = {quic::Address(asio::ip::make_address(c.bind), 0)};
        options.mdns = quick_mdns(30s);
        a = bind('a', options);
        b = bind_b('b', options);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a->mdns());
        EXPECT_TRUE(b->mdns());
        EXPECT_TRUE(eventually([&] { return lists(*a, b->endpoint_id()) && lists(*b, a->endpoint_id()); }, 2s));
        ASSERT_TRUE(b->listen(std::string(default_alpn)));
        auto accepted = std::async([&] {
            return wait_for<Result<std::optional<OpenedStream>>>(
                [&](auto done) { b->accept(std::string(default_alpn), done); });
        });
        auto peer = parse_peer(id_text(b->endpoint_id()));
        ASSERT_TRUE(peer && peer->addresses.empty());
        auto opened =
            wait_for<Result<OpenedStream>>([&](auto done) { a->connect(*peer, std::string(default_alpn), done); });
        ASSERT_TRUE(opened) << opened.error();
        // The peer sees the stream once something is written on it.
        EXPECT_TRUE(wait_for<Result<void>>([&](auto done) { a->write(opened->id, "hello", done); }));
        auto in = accepted.get();
        ASSERT_TRUE(in && *in);
        EXPECT_EQ((*in)->remote_endpoint_id, id_text(a->endpoint_id()));
        auto info = a->info(opened->id);
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["selected"]["addr"].get<std::string>().rfind(c.b_address, 0), 0u) << info->dump();
        wait_for<bool>([&](auto done) { a->retire([done] { done(true); }); });
        wait_for<bool>([&](auto done) { b->retire([done] { done(true); }); });
        a.reset();
        b.reset();
    }
}

TEST_F(Lan, GoodbyeRemovesAtOnceAndSilenceGoesWithTheTtl) {
    testing_support::LogCapture log({"tolvo_zelk"});
    NodeOptions options;
    options.quic.bind = {quic::Address(asio::ip::make_address("0.0.0.0"), 0)};
    options.mdns = quick_mdns(4s);
    options.mdns.host_ttl = 2s;  // the SRV and addresses go first unless the browse asks again in time
    a = bind('a', options);
    b = bind_b('b', options);
    ASSERT_TRUE(a && b);
    const Id b_id = b->endpoint_id();
    ASSERT_TRUE(eventually([&] { return lists(*a, b_id); }, 2s));
    // Alive and answering: still there after every TTL has run out once.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(lists(*a, b_id));

    // Retired: the goodbye takes it off before its TTLs would.
    wait_for<bool>([&](auto done) { b->retire([done] { done(true); }); });
    b.reset();
    EXPECT_TRUE(eventually([&] { return !lists(*a, b_id); }, 500ms));

    // Back again: the found line a second time.
    b = bind_b('b', options);
    ASSERT_TRUE(eventually([&] { return lists(*a, b_id); }, 2s));
    // The id goes into the set before its line is written.
    EXPECT_TRUE(eventually(
        [&] { return count(log.text(), "zelk: found " + short_id(b_id) + " in the local network\n") == 2; }, 1s))
        << log.text();

    // Silent (its UDP dropped, as if killed, so no goodbye): gone once its TTLs have run out.
    ASSERT_TRUE(lists(*a, b_id));
    run_in_b(
        "nft -f - <<'RULES'\nadd table inet tolvomdns\nadd chain inet tolvomdns out { type filter hook output "
        "priority 0; }\nadd rule inet tolvomdns out udp dport 5353 drop\nRULES");
    EXPECT_TRUE(eventually([&] { return !lists(*a, b_id); }, 6s));
    run_in_b("nft delete table inet tolvomdns");
}

// A program run with its stdin and stdout on pipes.
struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;

    explicit Child(std::vector<std::string> argv) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        posix_spawn_file_actions_addclose(&actions, to[1]);
        posix_spawn_file_actions_addclose(&actions, from[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        in = fdopen(to[1], "w");
        out = fdopen(from[0], "r");
    }
    std::string line() {
        char buf[4096];
        if (!fgets(buf, sizeof buf, out)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void say(const std::string& s) {
        fputs((s + "\n").c_str(), in);
        fflush(in);
    }
    int end() {
        if (in) fclose(in);
        in = nullptr;
        int status = 0;
        waitpid(pid, &status, 0);
        if (out) fclose(out);
        out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        if (in || out) end();
    }
};

std::string zeroconf_peer() { return std::filesystem::path(__FILE__).parent_path() / "zeroconf_peer.py"; }
// Debian's python3-zeroconf is a module of the system's interpreter, which need not be the first python3 on PATH.
constexpr const char* system_python = "/usr/bin/python3";

TEST_F(Lan, ForeignDnsSdPeerReachesTheHintsByIpv4Only) {
    testing_support::LogCapture log({"tolvo_zelk::lan"});
    const Id own = testing_ids::first, foreign = testing_ids::second;
    lan::LanHints hints;
    auto daemon = in_b([&] { return lan::browse_dns_sd(own, hints, quick_mdns(30s)); });
    ASSERT_TRUE(daemon) << daemon.error();

    // One good instance (upper case, which names the same id), one that is no id, and our own.
    Child peer({system_python, zeroconf_peer(), "announce", base32_encode(std::string(foreign.begin(), foreign.end())),
                "notanid", b32(own)});
    auto ready = peer.line();
    if (ready == "zeroconf missing") GTEST_SKIP() << "python3-zeroconf is not installed";
    ASSERT_EQ(ready, "ready");
    ASSERT_TRUE(eventually([&] { return hints.get(foreign).has_value(); }, 5s));
    std::this_thread::sleep_for(1500ms);  // the announcement's repeats change nothing
    std::vector<std::string> stored;
    auto held = hints.get(foreign);
    for (const auto& address : *held) stored.push_back(address_text(address));
    EXPECT_EQ(stored, std::vector<std::string>{"10.77.0.1:7000"});
    EXPECT_EQ(hints.ids(), std::vector<Id>{foreign});
    EXPECT_EQ(count(log.text(), "zelk: found " + short_id(foreign) + " in the local network (DNS-SD)"), 1u)
        << log.text();

    // The removal takes the page's hints for the id with it.
    ASSERT_TRUE(lan::set_lan_hint(hints, own, id_text(foreign), {"10.1.2.3:9", "10.77.0.1:7000"}).value());

    peer.say("unregister");
    ASSERT_EQ(peer.line(), "gone");
    EXPECT_TRUE(eventually([&] { return hints.ids().empty(); }, 2s));
    EXPECT_EQ(peer.end(), 0);
    (*daemon)->shutdown();
}

TEST_F(Lan, ZeroconfReadsOurPortAndTxt) {
    const Id own = testing_ids::first;
    auto source = in_b([&] { return lan::MdnsSource::start(own, 4242, 4343, quick_mdns(30s)); });
    ASSERT_TRUE(source) << source.error();
    Child browser({system_python, zeroconf_peer(), "browse"});
    auto found = browser.line();
    auto status = browser.end();
    if (status == 77) GTEST_SKIP() << "python3-zeroconf is not installed";
    auto json = common::json::parse(found);
    ASSERT_TRUE(json) << found;
    EXPECT_EQ((*json)["name"], b32(own) + "._tolvozelk._udp.local.");
    EXPECT_EQ((*json)["port"], 4242);
    EXPECT_EQ((*json)["txt"], common::json::Value::array({"tolvo", "v6=4343"}));
    (*source)->shutdown();
}

// Announcements sent from side A's own socket on va, as a LAN host would, into a daemon browsing there.
class Sender {
public:
    Sender(int ttl, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ip_mreqn out{};
        out.imr_ifindex = static_cast<int>(if_nametoindex("va"));
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        if (from) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            inet_pton(AF_INET, from, &at.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::abort();
        }
    }
    ~Sender() { ::close(fd_); }
    void send(const std::vector<std::uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_;
};

// A service "<name>._t._udp.local." on host "<name>.local." with the given addresses, as one response.
std::vector<std::uint8_t> announcement(const std::string& name, std::vector<std::string> addresses,
                                       std::uint32_t ttl = 30) {
    mdns::Message m;
    m.response = true;
    mdns::Record ptr;
    ptr.name = "_t._udp.local.";
    ptr.type = mdns::type_ptr;
    ptr.ttl = ttl;
    ptr.target = name + "._t._udp.local.";
    m.records.push_back(ptr);
    mdns::Record srv;
    srv.name = ptr.target;
    srv.type = mdns::type_srv;
    srv.ttl = ttl;
    srv.port = 7;
    srv.target = name + ".local.";
    m.records.push_back(srv);
    for (const auto& a : addresses) {
        mdns::Record r;
        r.name = srv.target;
        r.type = mdns::type_a;
        r.ttl = ttl;
        r.address = asio::ip::make_address(a);
        m.records.push_back(r);
    }
    return *mdns::write(m);
}

// What a browse has seen: resolved names with their address counts, and removed names.
struct Seen {
    std::mutex mutex;
    std::map<std::string, std::size_t> resolved;
    std::vector<std::string> removed;

    bool has(const std::string& name) {
        std::lock_guard hold(mutex);
        return resolved.count(name + "._t._udp.local.") > 0;
    }
    std::size_t addresses(const std::string& name) {
        std::lock_guard hold(mutex);
        return resolved[name + "._t._udp.local."];
    }
};

TEST_F(Lan, TheCacheTakesOnLinkPacketsOnlyAndKeepsItsCapsAndTtls) {
    // A sender address that is no address of va's subnet: held by lo, sent out through va.
    ASSERT_EQ(std::system("ip addr add 192.168.99.1/32 dev lo"), 0);
    auto options = quick_mdns(30s);
    options.only = {"va"};
    options.max_records = 40;
    options.max_addresses = 3;
    auto daemon = mdns::Daemon::create(options);
    ASSERT_TRUE(daemon) << daemon.error();
    auto seen = std::make_shared<Seen>();
    auto events = (*daemon)->browse("_t._udp.local.");
    ASSERT_TRUE(events);
    (*events)->follow([seen](std::optional<mdns::Event> event) {
        if (!event) return;
        std::lock_guard hold(seen->mutex);
        if (auto* r = std::get_if<mdns::ServiceResolved>(&*event)) seen->resolved[r->full_name] = r->addresses.size();
        if (auto* r = std::get_if<mdns::ServiceRemoved>(&*event)) {
            seen->resolved.erase(r->full_name);
            seen->removed.push_back(r->full_name);
        }
    });

    Sender on_link(255), one_hop(1), off_link(255, "192.168.99.1");
    struct Case {
        const char* what;
        Sender& sender;
        std::vector<std::uint8_t> packet;
        bool taken;
    };
    auto cut = announcement("cut", {"10.77.0.9"});
    cut.resize(cut.size() - 2);
    // clang-format off
    Case cases[] = {
        {"an on-link announcement", on_link, announcement("good", {"10.77.0.9"}), true},
        {"TTL 1: routed from elsewhere", one_hop, announcement("hop", {"10.77.0.9"}), false},
        {"a source outside the subnet", off_link, announcement("far", {"10.77.0.9"}), false},
        {"a packet cut short", on_link, cut, false},
    };
    // clang-format on
    for (auto& c : cases) c.sender.send(c.packet);
    on_link.send(announcement("after", {"10.77.0.9"}));  // serving goes on after the bad ones
    ASSERT_TRUE(eventually([&] { return seen->has("good") && seen->has("after"); }, 2s));
    std::this_thread::sleep_for(200ms);
    const std::map<std::string, std::string> names = {{"an on-link announcement", "good"},
                                                      {"TTL 1: routed from elsewhere", "hop"},
                                                      {"a source outside the subnet", "far"},
                                                      {"a packet cut short", "cut"}};
    for (auto& c : cases) EXPECT_EQ(seen->has(names.at(c.what)), c.taken) << c.what;

    // Addresses per host name are capped.
    on_link.send(announcement("many", {"10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.14", "10.77.0.15"}));
    ASSERT_TRUE(eventually([&] { return seen->has("many"); }, 2s));
    EXPECT_EQ(seen->addresses("many"), 3u);

    // A goodbye removes at once; a short TTL runs out.
    on_link.send(announcement("good", {"10.77.0.9"}, 0));
    EXPECT_TRUE(eventually([&] { return !seen->has("good"); }, 500ms));
    on_link.send(announcement("brief", {"10.77.0.9"}, 1));
    ASSERT_TRUE(eventually([&] { return seen->has("brief"); }, 2s));
    EXPECT_TRUE(eventually([&] { return !seen->has("brief"); }, 2500ms));

    // The cache holds at most 40 entries: of 30 more services (3 records each) only the first few are taken.
    for (int i = 0; i < 30; ++i) on_link.send(announcement("flood" + std::to_string(i), {"10.77.0.9"}));
    std::this_thread::sleep_for(500ms);
    int taken = 0;
    for (int i = 0; i < 30; ++i) taken += seen->has("flood" + std::to_string(i));
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, 13);
    (*daemon)->shutdown();
    std::system("ip addr del 192.168.99.1/32 dev lo");
}

// A listener on 224.0.0.251:5353 of va beside the daemon, as another responder on the host would be.
class Sniffer {
public:
    Sniffer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5353);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::abort();
        ip_mreqn join{};
        inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
        join.imr_ifindex = static_cast<int>(if_nametoindex("va"));
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
        timeval wait{0, 50 * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Sniffer() { ::close(fd_); }

    struct Seen {
        Clock::time_point at;
        int ttl = -1;
        mdns::Message message;
    };
    // Every readable packet for `span`.
    std::vector<Seen> take(std::chrono::milliseconds span) {
        std::vector<Seen> out;
        auto until = Clock::now() + span;
        while (Clock::now() < until) {
            std::uint8_t buf[9000];
            alignas(cmsghdr) char control[128];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            auto n = recvmsg(fd_, &msg, 0);
            if (n <= 0) continue;
            Seen seen;
            seen.at = Clock::now();
            for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&seen.ttl, CMSG_DATA(c), 4);
            }
            if (auto m = mdns::read(std::span(buf, static_cast<std::size_t>(n)))) {
                seen.message = std::move(*m);
                out.push_back(std::move(seen));
            }
        }
        return out;
    }

private:
    int fd_;
};

TEST_F(Lan, TheDaemonsQueriesBackOffAndItsAnnouncementsEndWithAGoodbye) {
    Sniffer sniffer;
    auto options = quick_mdns(30s);
    options.only = {"va"};
    options.first_query_gap = 100ms;
    options.max_query_gap = 400ms;
    options.announce_gap = 300ms;
    auto daemon = mdns::Daemon::create(options);
    ASSERT_TRUE(daemon) << daemon.error();
    ASSERT_TRUE((*daemon)->browse("_q._udp.local."));
    ASSERT_TRUE((*daemon)->register_service({"node", "_r._udp.local.", 4242, {"tolvo"}}));
    auto seen = sniffer.take(1800ms);
    (*daemon)->shutdown();
    auto last = sniffer.take(200ms);

    std::vector<Clock::time_point> queries, announcements;
    for (const auto& s : seen) {
        EXPECT_EQ(s.ttl, 255);
        if (!s.message.response && !s.message.questions.empty() && s.message.questions[0].name == "_q._udp.local.") {
            queries.push_back(s.at);
        }
        if (s.message.response && !s.message.records.empty() && s.message.records[0].name == "_r._udp.local.") {
            EXPECT_EQ(s.message.records[0].ttl, 30u);
            announcements.push_back(s.at);
        }
    }
    // Queries at 0, 0.1, 0.3, 0.7 s, then every 0.4 s (the cap): 1.1, 1.5 s.
    ASSERT_GE(queries.size(), 5u);
    EXPECT_LE(queries.size(), 7u);
    for (std::size_t i = 1; i + 1 < queries.size(); ++i) {
        EXPECT_LE(queries[i] - queries[i - 1], queries[i + 1] - queries[i] + 50ms) << i;
    }
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_GE(announcements[1] - announcements[0], 250ms);
    // The goodbye: our records with TTL 0.
    bool goodbye = false;
    for (const auto& s : last) {
        if (!s.message.response) continue;
        for (const auto& r : s.message.records) goodbye |= r.name == "_r._udp.local." && r.ttl == 0;
    }
    EXPECT_TRUE(goodbye);
}

}  // namespace
}  // namespace zelk
