// engine.cpp — sockets, cache, browses and the responder of the mDNS engine. See engine.h.
//
// All state below `State` is touched on the daemon thread only; the public methods post to it and wait for the
// few answers they need (browse and register fail only when the daemon has stopped).
#include "peer/mdns/engine.h"

#include "common/log.h"
#include "common/text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#ifndef IPV6_MULTICAST_ALL
// Used when the system headers don't name the option. A kernel without it refuses the call, and
// open_socket ignores that result.
#define IPV6_MULTICAST_ALL 29
#endif

namespace zelk::mdns {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::address;

// The DNS-SD name for listing service types. `answer` replies to it with the type of each
// registered service, not with an instance.
const std::string services_name = "_services._dns-sd._udp.local.";
const auto group4 = asio::ip::make_address_v4("224.0.0.251");
const auto group6 = asio::ip::make_address_v6("ff02::fb");

// The static local is set up once, at the first call, and that setup is thread-safe.
const std::shared_ptr<spdlog::logger>& log() {
    static auto logger = logging::target("tolvo_zelk::mdns");
    return logger;
}

struct Net4 {
    asio::ip::address_v4 address, mask;
};

// A snapshot taken when the daemon is created. Each Socket holds its own copy, so both the sender
// check and the addresses we announce go on using what was found then, even if the interface's
// addresses change later.
struct Interface {
    std::string name;
    unsigned index = 0;
    std::vector<Net4> v4;
    std::vector<asio::ip::address_v6> v6;

    // On-link IPv4 senders: the interface's subnets and IPv4 link-local.
    bool on_link(const asio::ip::address_v4& from) const {
        if ((from.to_uint() & 0xffff0000u) == 0xa9fe0000u) return true;
        for (const auto& net : v4) {
            if ((from.to_uint() & net.mask.to_uint()) == (net.address.to_uint() & net.mask.to_uint())) return true;
        }
        return false;
    }
};

// Takes the error number as an argument, so a caller can save errno before a call that might
// change it.
std::string os_error(const char* what, int e) {
    return std::string(what) + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

// getifaddrs lists one entry per address, so the entries are merged by interface index; the map
// also gives the result in ascending index order. A failed listing returns an empty vector, which
// `create` reports as having no usable interface.
std::vector<Interface> interfaces(const Options& options) {
    std::map<unsigned, Interface> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (auto* i = list; i; i = i->ifa_next) {
        // An interface without an address can be listed with a null ifa_addr, so that test must
        // come before the family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        if ((i->ifa_flags & IFF_LOOPBACK) && !options.allow_loopback) continue;
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), i->ifa_name) == options.only.end()) {
            continue;
        }
        unsigned index = if_nametoindex(i->ifa_name);
        // Zero means the name no longer resolves, for instance because the interface went away
        // after the listing. Zero must not get through: the multicast options take it as "let the
        // kernel choose".
        if (index == 0) continue;
        // The entry is made for other address families too, so an interface can end up with both
        // lists empty. `create` then opens no socket for it.
        auto& f = found[index];
        f.name = i->ifa_name;
        f.index = index;
        if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask) {
            auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            auto* m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
            // asio's integer constructor takes host byte order, hence ntohl. The IPv6 bytes below
            // are copied as they are, since asio keeps those in network order.
            f.v4.push_back(
                {asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), asio::ip::address_v4(ntohl(m->sin_addr.s_addr))});
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &a->sin6_addr, 16);
            f.v6.emplace_back(b);
        }
    }
    freeifaddrs(list);
    std::vector<Interface> out;
    for (auto& [index, f] : found) out.push_back(std::move(f));
    return out;
}

// One multicast socket of one interface and family.
struct Socket {
    // The asio socket starts closed; open_socket gives it a descriptor. Receive handlers keep a
    // reference to this object, so it must stay at one address: State holds it by unique_ptr.
    Socket(asio::io_context& io, const Interface& i, bool v6) : sock(io), interface(i), v6(v6) {}
    asio::ip::udp::socket sock;
    Interface interface;
    bool v6;
};

// Sets up a raw descriptor completely before asio sees it. Until the assign at the end succeeds,
// the descriptor belongs to this function and each error path closes it; afterwards `s.sock` owns
// it.
Result<void> open_socket(Socket& s, std::uint16_t port) {
    int fd = ::socket(s.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(os_error("socket", errno));
    // errno is saved first because close may overwrite it, and the message would then name the
    // wrong error.
    auto failed = [fd](const char* what) {
        int e = errno;
        ::close(fd);
        return common::fail(os_error(what, e));
    };
    // `ttl` is 255 because receivers following the on-link rule, `drain` among them, drop packets
    // that arrive with any other value.
    int one = 1, zero = 0, ttl = 255;
    // Has to be set before bind; otherwise a second socket on the port, ours for another interface
    // or another responder's, makes bind fail.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed("SO_REUSEADDR");
    const unsigned index = s.interface.index;
    if (s.v6) {
        // Keeps the IPv6 socket off IPv4 traffic, so that it and the IPv4 socket can share the
        // port number. It too must come before bind.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return failed("IPV6_V6ONLY");
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return failed("bind [::]:5353");
        // Without this the socket also gets packets for groups that other sockets on the host
        // joined, on other interfaces. Failure is tolerated because `drain` checks the arrival
        // interface anyway.
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);  // older kernels lack it
        ipv6_mreq join{};
        auto g = group6.to_bytes();
        std::memcpy(&join.ipv6mr_multiaddr, g.data(), 16);
        join.ipv6mr_interface = index;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) return failed("join ff02::fb");
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
            return failed("IPV6_MULTICAST_IF");
        }
        // The unicast limit matters as well: replies to one-shot queriers go to a single address
        // and need 255 just like multicast.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0) {
            return failed("hop limit");
        }
        // Lets other programs on this host hear us. Our own packets come back too: `wanted` drops
        // our announcements unless their type is being browsed.
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
        // Both are required, so failure is fatal for the socket: without these control messages
        // `drain` would keep its starting values and reject every packet.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one) != 0 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
            return failed("IPV6_RECVHOPLIMIT");
        }
    } else {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return failed("bind 0.0.0.0:5353");
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        // ip_mreqn picks the interface by index, which is unambiguous even when the interface has
        // several addresses or shares one with another.
        ip_mreqn join{};
        join.imr_multiaddr.s_addr = htonl(group4.to_uint());
        join.imr_ifindex = static_cast<int>(index);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return failed("join 224.0.0.251");
        ip_mreqn out{};
        out.imr_ifindex = static_cast<int>(index);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) return failed("IP_MULTICAST_IF");
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
            return failed("TTL");
        }
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
        if (setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
            return failed("IP_RECVTTL");
        }
    }
    asio::error_code e;
    // asio takes the descriptor over only on success. If it refuses, the descriptor is still ours
    // and has to be closed here.
    s.sock.assign(s.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, e);
    if (e) {
        ::close(fd);
        return common::fail("Could not use the mDNS socket: " + e.message());
    }
    return {};
}

// One record as heard on one interface. The same record heard on two interfaces makes two entries,
// each with its own expiry.
struct Entry {
    Record record;
    unsigned interface = 0;
    Clock::time_point received, expires;
    int refreshes = 0;  // refresh queries sent for this entry since it was last renewed
};

// Tells whether two records say the same thing, whatever their TTL and cache-flush bit. That lets
// a renewal with a new TTL, or a goodbye with TTL 0, find the entry it is about.
bool same_data(const Record& a, const Record& b) {
    return a.type == b.type && same_name(a.name, b.name) && same_name(a.target, b.target) && a.port == b.port &&
           a.txt == b.txt && a.address == b.address;
}

// One per service type, shared by all queues that browse it. `known` is what those queues have
// been told so far; update_browses compares the cache with it to find what to report. `gap` is the
// wait to apply after the next query, not the one now running.
struct Browse {
    std::string type;
    std::vector<std::shared_ptr<Queue<Event>>> queues;
    std::chrono::milliseconds gap{0};
    Clock::time_point next_query;
    std::map<std::string, ServiceResolved> known;  // by lower-case full name
};

}  // namespace

// The timer, receive and announcement handlers each hold a shared_ptr to this object, so it
// outlives the Daemon until they have run. `io` is declared before the sockets and timers because
// members are destroyed in reverse order and those need it while they go.
struct Daemon::State : std::enable_shared_from_this<Daemon::State> {
    Options options;
    asio::io_context io;
    // Keeps io.run() from returning when no handler is pending. stop_here drops it to let the
    // thread end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::vector<std::unique_ptr<Socket>> sockets;
    asio::steady_timer timer{io};
    std::vector<std::shared_ptr<asio::steady_timer>> announcers;  // the second announcements still to come
    std::vector<Entry> cache;
    std::vector<Browse> browses;
    std::vector<Service> services;
    // Read and written on the daemon thread only. `stopping` below is its counterpart for other
    // threads, guarded by stop_mutex, and is set earlier, before the stop has run.
    bool stopped = false;
    std::mutex stop_mutex;  // shutdown from several threads runs once
    bool stopping = false;

    // --- sending

    void send(Socket& s, const Message& m, const std::optional<asio::ip::udp::endpoint>& to = std::nullopt) {
        auto bytes = write(m);
        if (!bytes) return;
        asio::ip::udp::endpoint target = to     ? *to
                                         : s.v6 ? asio::ip::udp::endpoint(address(group6), options.port)
                                                : asio::ip::udp::endpoint(address(group4), options.port);
        asio::error_code e;
        s.sock.send_to(asio::buffer(*bytes), target, 0, e);
        if (e && log()->should_log(spdlog::level::debug)) {
            log()->debug("zelk: mDNS send on {} failed: {}", s.interface.name, e.message());
        }
    }

    void send_all(const Message& m) {
        for (auto& s : sockets) send(*s, m);
    }

    // The host name comes from the instance, not from the machine, so two services with the same
    // instance share a host name, and its addresses.
    std::string host_of(const Service& s) const { return prepend_label(s.instance, "local."); }
    std::string full_of(const Service& s) const { return prepend_label(s.instance, s.type); }

    // Gives the addresses of this one interface, both families whichever socket sends them, so a
    // peer on one link isn't told addresses of another.
    std::vector<Record> address_records(const Service& s, const Interface& i, std::uint32_t ttl) const {
        std::vector<Record> out;
        auto add = [&](std::uint16_t type, address a) {
            Record r;
            r.name = host_of(s);
            r.type = type;
            r.cache_flush = true;
            r.ttl = ttl;
            r.address = a;
            out.push_back(std::move(r));
        };
        for (const auto& n : i.v4) add(type_a, n.address);
        for (const auto& a : i.v6) add(type_aaaa, a);
        return out;
    }

    // The records of a service as sent on interface `i`: PTR, SRV, TXT, then the addresses. `goodbye` sends TTL 0.
    std::vector<Record> records_of(const Service& s, const Interface& i, bool goodbye) const {
        auto ttl = [&](std::chrono::seconds t) { return goodbye ? 0u : static_cast<std::uint32_t>(t.count()); };
        std::vector<Record> out;
        Record ptr;
        ptr.name = s.type;
        ptr.type = type_ptr;
        // The PTR is left without the cache-flush bit: many responders share the type's name, and
        // the bit would make receivers drop the others' PTRs. SRV, TXT and the addresses belong to
        // this service alone and carry it.
        ptr.ttl = ttl(options.service_ttl);
        ptr.target = full_of(s);
        out.push_back(ptr);
        Record srv;
        srv.name = full_of(s);
        srv.type = type_srv;
        srv.cache_flush = true;
        srv.ttl = ttl(options.host_ttl);
        srv.port = s.port;
        srv.target = host_of(s);
        out.push_back(srv);
        Record txt;
        txt.name = full_of(s);
        txt.type = type_txt;
        txt.cache_flush = true;
        txt.ttl = ttl(options.service_ttl);
        txt.txt = s.txt;
        out.push_back(txt);
        for (auto& r : address_records(s, i, ttl(options.host_ttl))) out.push_back(std::move(r));
        return out;
    }

    // Builds the message anew for each socket because the address records differ by interface.
    void announce(const Service& s, bool goodbye) {
        for (auto& sock : sockets) {
            Message m;
            m.response = true;
            m.records = records_of(s, sock->interface, goodbye);
            send(*sock, m);
        }
    }

    void query(const std::string& name, std::uint16_t type) {
        Message m;
        m.questions.push_back({name, type, false});
        send_all(m);
    }

    // --- answering

    // Our records that answer `q` on interface `i`, with the additional records that go with them.
    void answer(const Question& q, const Interface& i, std::vector<Record>& answers, std::vector<Record>& extra) {
        auto wants = [&](std::uint16_t type) { return q.type == type || q.type == type_any; };
        for (const auto& s : services) {
            auto all = records_of(s, i, false);
            // Runs once per service, so two services of one type add the same record twice, and
            // on_query keeps one. It brings no additional records.
            if (wants(type_ptr) && same_name(q.name, services_name)) {
                Record r;
                r.name = services_name;
                r.type = type_ptr;
                r.ttl = static_cast<std::uint32_t>(options.service_ttl.count());
                r.target = s.type;
                answers.push_back(r);
            }
            for (const auto& r : all) {
                if (!same_name(q.name, r.name) || !wants(r.type)) continue;
                answers.push_back(r);
                // A PTR brings the service's SRV, TXT and addresses; an SRV its addresses (RFC 6763 section 12).
                for (const auto& more : all) {
                    bool goes = (r.type == type_ptr && more.type != type_ptr) ||
                                (r.type == type_srv && (more.type == type_a || more.type == type_aaaa));
                    if (goes) extra.push_back(more);
                }
            }
        }
    }

    void on_query(Socket& s, const Message& m, const asio::ip::udp::endpoint& from) {
        std::vector<Record> answers, extra;
        for (const auto& q : m.questions) answer(q, s.interface, answers, extra);
        // Known answers (RFC 6762 section 7.1): what the asker holds with at least half our TTL is left out.
        auto known = [&](const Record& r) {
            // With our TTL at 4500, an asker holding 2250 s gives 4500 >= 4500 and the record is
            // left out; at 2249 s it is 4498 and the record is sent. Additional records go through
            // the same test.
            return std::any_of(m.records.begin(), m.records.end(),
                               [&](const Record& k) { return same_data(k, r) && k.ttl * 2 >= r.ttl; });
        };
        std::vector<Record> out;
        // Answers go before additional records, and the first copy wins, so a record found in both
        // lists is sent once, in its place as an answer.
        for (auto* list : {&answers, &extra}) {
            for (const auto& r : *list) {
                if (known(r)) continue;
                if (std::none_of(out.begin(), out.end(), [&](const Record& o) { return same_data(o, r); })) {
                    out.push_back(r);
                }
            }
        }
        // Silence is the normal case: the questions aren't about our services, or the asker
        // already holds everything.
        if (out.empty()) return;
        Message reply;
        reply.response = true;
        reply.records = std::move(out);
        // A full mDNS querier sends from the mDNS port itself; any other source port, say 40000,
        // marks a plain resolver that doesn't listen to the group.
        if (from.port() != options.port) {
            // A one-shot querier (RFC 6762 section 6.7): a unicast answer with its id, its questions and short TTLs.
            reply.id = m.id;
            reply.questions = m.questions;
            for (auto& r : reply.records) {
                // Such a querier doesn't follow later announcements or goodbyes, so it must not
                // hold the record for long: 120 becomes 10, while a TTL already below 10 stays.
                r.ttl = std::min<std::uint32_t>(r.ttl, 10);
                // The bit sits in the class field, where a plain DNS resolver would read it as an
                // unknown class.
                r.cache_flush = false;
            }
            return send(s, reply, from);
        }
        send(s, reply);
    }

    // --- the cache

    bool is_address(const Record& r) const { return r.type == type_a || r.type == type_aaaa; }

    bool browsed(std::string_view type) const {
        return std::any_of(browses.begin(), browses.end(), [&](const Browse& b) { return same_name(b.type, type); });
    }

    // Only what a browse can use is kept, so other services of the link never take the cache's room: PTRs of a
    // browsed type, SRVs and TXTs of its instances, addresses of the hosts those SRVs name (here or in the cache).
    std::vector<Record> wanted(const Message& m) const {
        std::set<std::string> hosts;
        for (const auto& r : m.records) {
            if (r.type == type_srv && browsed(after_first_label(r.name))) hosts.insert(common::ascii_lower(r.target));
        }
        for (const auto& e : cache) {
            if (e.record.type == type_srv) hosts.insert(common::ascii_lower(e.record.target));
        }
        std::vector<Record> out;
        for (const auto& r : m.records) {
            // A PTR is judged by its own name, which is the type; an address by its host;
            // everything else by what follows the instance label, which must be a browsed type.
            bool keep = r.type == type_ptr ? browsed(r.name)
                        : is_address(r)    ? hosts.count(common::ascii_lower(r.name)) > 0
                                           : browsed(after_first_label(r.name));
            if (keep) out.push_back(r);
        }
        return out;
    }

    // Applies one message to the cache record by record and compares browses only at the end, so
    // followers see the state after the whole message, not a service with half of its addresses.
    void on_response(const Socket& s, const Message& m) {
        auto now = Clock::now();
        for (const auto& r : wanted(m)) {
            if (r.cache_flush && r.ttl > 0) {
                // A unique record set replaces what was received of it more than a second ago (section 10.2).
                std::erase_if(cache, [&](const Entry& e) {
                    return e.interface == s.interface.index && e.record.type == r.type &&
                           same_name(e.record.name, r.name) && e.received + std::chrono::seconds(1) < now &&
                           !same_data(e.record, r);
                });
            }
            auto found = std::find_if(cache.begin(), cache.end(), [&](const Entry& e) {
                return e.interface == s.interface.index && same_data(e.record, r);
            });
            // A goodbye removes the entry at once; for a record we don't hold there is nothing to
            // do.
            if (r.ttl == 0) {
                if (found != cache.end()) cache.erase(found);
                continue;
            }
            // A renewal starts a new life, so the refresh steps count from zero again. It comes
            // before the size limits because it adds no entry: a full cache can still keep what it
            // has.
            if (found != cache.end()) {
                found->record.ttl = r.ttl;
                found->received = now;
                found->expires = now + std::chrono::seconds(r.ttl);
                found->refreshes = 0;
                continue;
            }
            // Moves on to the next record instead of leaving the loop, as later ones may still be
            // renewals or goodbyes.
            if (cache.size() >= options.max_records) continue;
            if (is_address(r)) {
                // Counts entries, not distinct addresses: IPv4 and IPv6 together, and one address
                // heard on two interfaces as two. With a limit of 8, the ninth is dropped.
                auto held = std::count_if(cache.begin(), cache.end(), [&](const Entry& e) {
                    return is_address(e.record) && same_name(e.record.name, r.name);
                });
                if (static_cast<std::size_t>(held) >= options.max_addresses) continue;
            }
            cache.push_back({r, s.interface.index, now, now + std::chrono::seconds(r.ttl), 0});
        }
        update_browses();
    }

    // Puts a service together from the cache. The SRV and at least one address are required, the
    // TXT is optional, and the first SRV and TXT in cache order win. The pointers into the cache
    // hold because nothing changes it in here.
    std::optional<ServiceResolved> resolve(const std::string& full) const {
        const Entry* srv = nullptr;
        const Entry* txt = nullptr;
        for (const auto& e : cache) {
            if (!same_name(e.record.name, full)) continue;
            if (e.record.type == type_srv && !srv) srv = &e;
            if (e.record.type == type_txt && !txt) txt = &e;
        }
        if (!srv) return std::nullopt;
        ServiceResolved out;
        out.full_name = full;
        out.port = srv->record.port;
        if (txt) out.txt = txt->record.txt;
        for (const auto& e : cache) {
            if (!is_address(e.record) || !same_name(e.record.name, srv->record.target)) continue;
            auto a = e.record.address;
            // A link-local address means something only together with its interface. With the
            // scope set, the same fe80:: address heard on two interfaces stays two addresses,
            // while a global one heard twice is listed once.
            if (a.is_v6() && a.to_v6().is_link_local()) {
                auto v6 = a.to_v6();
                v6.scope_id(e.interface);
                a = v6;
            }
            if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end()) {
                out.addresses.push_back(a);
            }
        }
        // When a known service's last address expires, this makes update_browses report it as
        // removed, even though its PTR and SRV are still cached.
        if (out.addresses.empty()) return std::nullopt;
        // Cache order changes as entries come and go. Sorting keeps that from looking like a
        // change of addresses in update_browses.
        std::sort(out.addresses.begin(), out.addresses.end());
        return out;
    }

    // Rebuilds what each browse can resolve now and pushes the difference from `known`: removals
    // first, then new or changed services. It has to follow any change of the cache, or the queues
    // fall behind.
    void update_browses() {
        for (auto& b : browses) {
            std::map<std::string, ServiceResolved> now;
            for (const auto& e : cache) {
                if (e.record.type != type_ptr || !same_name(e.record.name, b.type)) continue;
                // The lower-case key merges PTRs from several interfaces, or in different
                // spelling, into one service.
                auto key = common::ascii_lower(e.record.target);
                if (now.count(key)) continue;
                if (auto r = resolve(e.record.target)) now.emplace(key, std::move(*r));
            }
            for (auto it = b.known.begin(); it != b.known.end();) {
                if (now.count(it->first)) {
                    ++it;
                    continue;
                }
                for (auto& q : b.queues) q->push(ServiceRemoved{b.type, it->second.full_name});
                it = b.known.erase(it);
            }
            for (auto& [key, r] : now) {
                // For a new service this creates an entry with an empty full name, which can't
                // match, so the service is reported like any change.
                auto& old = b.known[key];
                if (old.full_name == r.full_name && old.addresses == r.addresses && old.port == r.port &&
                    old.txt == r.txt) {
                    continue;
                }
                old = r;
                for (auto& q : b.queues) q->push(r);
            }
        }
    }

    // --- timers

    void tick() {
        if (stopped) return;
        auto now = Clock::now();
        auto before = cache.size();
        std::erase_if(cache, [&](const Entry& e) { return e.expires <= now; });
        if (cache.size() != before) update_browses();
        // Every cached record serves a browse; one nearing its end (80% and 90% of its TTL, section 5.2) asks
        // again, and the answers bring the instance's records back together.
        bool refresh = false;
        for (auto& e : cache) {
            auto life = e.expires - e.received;
            // With a TTL of 120 s the steps fall at 96 s and 108 s. If the tick comes late, at 110
            // s, the loop passes both steps at once and still asks only once.
            for (int step : {0, 1}) {
                if (e.refreshes == step && now >= e.received + life * (8 + step) / 10) {
                    e.refreshes = step + 1;
                    refresh = true;
                }
            }
        }
        // A refresh asks for every browsed type, one PTR query each however many entries are due,
        // and leaves the back-off alone.
        for (auto& b : browses) {
            bool ask = refresh;
            if (now >= b.next_query) {
                ask = true;
                // The present gap is used before it is doubled. Starting from 1 s, the next query
                // is due after 1 s and `gap` becomes 2 s for the one after that.
                b.next_query = now + b.gap;
                b.gap = std::min(b.gap * 2, options.max_query_gap);
            }
            if (ask) query(b.type, type_ptr);
        }
        schedule();
    }

    // Sets the single timer to the earliest expiry, refresh step or query. Call it after any
    // change to those, since a new record may be due sooner than what the timer waits for.
    void schedule() {
        auto next = Clock::time_point::max();
        for (const auto& e : cache) {
            next = std::min(next, e.expires);
            // The formula must match the one in `tick`; if this gave an earlier time, the timer
            // would fire with nothing due and be set to the same past moment again. After both
            // steps only the expiry counts.
            if (e.refreshes < 2) {
                next = std::min(next, e.received + (e.expires - e.received) * (8 + e.refreshes) / 10);
            }
        }
        for (const auto& b : browses) next = std::min(next, b.next_query);
        if (next == Clock::time_point::max()) return;
        // Setting a new expiry cancels the pending wait, whose handler then gets an error and
        // doesn't tick.
        timer.expires_at(next);
        timer.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->tick();
        });
    }

    // --- receiving

    void arm(Socket& s) {
        s.sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), &s](std::error_code ec) {
            if (ec || self->stopped) return;
            self->drain(s);
            self->arm(s);
        });
    }

    void drain(Socket& s) {
        // One byte above the limit: a packet of max_packet + 1 bytes reaches `read` with its true
        // length instead of being cut to a size that looks allowed. Longer ones are flagged
        // MSG_TRUNC and skipped.
        std::vector<std::uint8_t> buf(max_packet + 1);
        // At most 64 packets per wake-up, so a busy link can't hold up timers and posted work. If
        // more are waiting, the wait set by `arm` fires right away.
        for (int n = 0; n < 64; ++n) {
            sockaddr_storage from{};
            // The CMSG macros read cmsghdr structures in place, so the buffer needs their
            // alignment.
            alignas(cmsghdr) char control[256];
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t got = recvmsg(s.sock.native_handle(), &msg, MSG_DONTWAIT);
            // Usually just means the queue is empty. Any other error also ends the round, and
            // `arm` waits again.
            if (got < 0) return;
            // Cut control data may lack the hop limit or the interface, and a cut packet can't be
            // parsed reliably.
            if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
            // Both starting values fail the check below, so a packet without these control
            // messages is dropped: 255 is required, and no interface has index 0.
            int hops = -1;
            unsigned arrived = 0;
            for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                    // Copied rather than cast, as the data isn't guaranteed to be aligned for the
                    // type.
                    std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
                } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrived = static_cast<unsigned>(info.ipi_ifindex);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                    std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrived = info.ipi6_ifindex;
                }
            }
            asio::ip::udp::endpoint sender;
            if (from.ss_family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&from);
                auto v4 = asio::ip::address_v4(ntohl(a->sin_addr.s_addr));
                // The subnet test exists for IPv4 only; an IPv6 sender is judged by hop limit and
                // interface alone.
                if (!s.interface.on_link(v4)) continue;
                sender = {address(v4), ntohs(a->sin_port)};
            } else if (from.ss_family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&from);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &a->sin6_addr, 16);
                // The scope id is kept so that a unicast reply to a link-local sender leaves by
                // the right interface.
                sender = {address(asio::ip::address_v6(b, a->sin6_scope_id)), ntohs(a->sin6_port)};
            } else {
                continue;
            }
            // On-link senders only (RFC 6762 section 11): hop limit 255, on the interface this socket serves.
            if (hops != 255 || arrived != s.interface.index) continue;
            auto m = read(std::span(buf.data(), static_cast<std::size_t>(got)));
            if (!m) continue;
            if (m->response) {
                on_response(s, *m);
                // The message may have added entries that are due before the timer's present time.
                // Queries don't touch the cache and need no new schedule.
                schedule();
            } else {
                on_query(s, *m, sender);
            }
        }
    }

    // --- stop

    void stop_here() {
        if (stopped) return;
        for (const auto& s : services) announce(s, true);
        stopped = true;
        timer.cancel();
        for (auto& t : announcers) t->cancel();
        for (auto& s : sockets) {
            asio::error_code e;
            s->sock.close(e);
        }
        for (auto& b : browses) {
            for (auto& q : b.queues) q->close();
        }
        browses.clear();
        guard.reset();
    }

    // Runs `work` on the daemon thread and waits for its answer. Work is posted under the stop lock, so none is
    // posted once shutdown has begun, and what was posted before runs ahead of the stop.
    template <class F>
    auto on_thread(F work) -> decltype(work()) {
        // A call from the daemon thread itself, for example from a queue's follower, runs `work`
        // directly: posting it and waiting would block the one thread that can run it.
        if (thread.get_id() == std::this_thread::get_id()) {
            if (stopped) return common::fail("the mDNS daemon has stopped");
            return work();
        }
        std::promise<decltype(work())> promise;
        auto result = promise.get_future();
        {
            std::lock_guard hold(stop_mutex);
            if (stopping) return common::fail("the mDNS daemon has stopped");
            // Capturing by reference works because this call doesn't return until the promise is
            // set.
            asio::post(io, [&] { promise.set_value(work()); });
        }
        // Waits without the lock, so a concurrent shutdown isn't held up by the work.
        return result.get();
    }
};

// Everything is built before the thread starts, so no locking is needed here. A socket that can't
// open is skipped and the rest carry on; only when none opens does this fail, with the first error
// met.
Result<std::shared_ptr<Daemon>> Daemon::create(Options options) {
    auto state = std::make_shared<State>();
    state->options = options;
    auto found = interfaces(options);
    std::string first_error;
    for (const auto& i : found) {
        for (bool v6 : {false, true}) {
            // An interface without an address of a family gets no socket for it.
            if (v6 ? i.v6.empty() : i.v4.empty()) continue;
            auto s = std::make_unique<Socket>(state->io, i, v6);
            auto opened = open_socket(*s, options.port);
            if (!opened) {
                if (first_error.empty()) first_error = i.name + ": " + opened.error();
                continue;
            }
            state->sockets.push_back(std::move(s));
        }
    }
    if (state->sockets.empty()) {
        return common::fail(first_error.empty() ? "no network interface with multicast is up" : first_error);
    }
    // Needs the shared_ptr made above, since `arm` calls shared_from_this. No handler runs until
    // the thread enters io.run().
    for (auto& s : state->sockets) state->arm(*s);
    state->guard.emplace(state->io.get_executor());
    // The thread holds State itself, so State lives until io.run() returns, even if the thread is
    // detached.
    state->thread = std::thread([state] { state->io.run(); });
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<Daemon>(new Daemon(state));
}

Daemon::Daemon(std::shared_ptr<State> state) : state_(std::move(state)) {}

// May run on the daemon thread if a follower drops the last reference; shutdown has a branch for
// that.
Daemon::~Daemon() { shutdown(); }

// The queue is filled before the caller gets it, so SearchStarted is its first event and
// everything is held until `follow` is called.
Result<std::shared_ptr<Queue<Event>>> Daemon::browse(std::string type) {
    auto s = state_;
    return s->on_thread([s, type]() -> Result<std::shared_ptr<Queue<Event>>> {
        if (s->stopped) return common::fail("the mDNS daemon has stopped");
        auto queue = std::make_shared<Queue<Event>>();
        queue->push(SearchStarted{type});
        auto found = std::find_if(s->browses.begin(), s->browses.end(),
                                  [&](const Browse& b) { return same_name(b.type, type); });
        if (found == s->browses.end()) {
            Browse b;
            b.type = type;
            b.gap = s->options.first_query_gap;
            // Due immediately, so the `tick` below sends the first query.
            b.next_query = Clock::now();
            s->browses.push_back(std::move(b));
            found = s->browses.end() - 1;
        } else {
            // A later browse of the same type joins the existing one: it is given what is already
            // known and doesn't restart the back-off.
            for (const auto& [key, r] : found->known) queue->push(r);
        }
        // Attached after the replay, so known services aren't sent twice, and before
        // update_browses, so this queue gets whatever that finds.
        found->queues.push_back(queue);
        s->update_browses();
        s->tick();
        return queue;
    });
}

Result<void> Daemon::register_service(Service service) {
    auto s = state_;
    return s->on_thread([s, service]() -> Result<void> {
        if (s->stopped) return common::fail("the mDNS daemon has stopped");
        // Added before the announcement, so that queries it prompts are answered. Nothing checks
        // here whether the name is already taken, on the link or in the list.
        s->services.push_back(service);
        s->announce(service, false);
        auto timer = std::make_shared<asio::steady_timer>(s->io, s->options.announce_gap);
        s->announcers.push_back(timer);
        // The handler holds its own timer, which keeps it alive after the erase below. The erase
        // runs on cancel too, so the list holds only announcements still to come.
        timer->async_wait([s, timer, full = s->full_of(service)](std::error_code ec) {
            std::erase(s->announcers, timer);
            if (ec || s->stopped) return;
            // Looks the service up again by full name and announces what is registered at that
            // moment.
            for (const auto& known : s->services) {
                if (s->full_of(known) == full) s->announce(known, false);
            }
        });
        return {};
    });
}

// The first caller does the work; a later one returns at once, perhaps while the first is still
// waiting for the thread.
void Daemon::shutdown() {
    auto s = state_;
    {
        std::lock_guard hold(s->stop_mutex);
        if (s->stopping) return;
        s->stopping = true;
    }
    // A thread can't join itself, so the stop runs right here and the thread is detached; it ends
    // when io.run() returns.
    if (s->thread.get_id() == std::this_thread::get_id()) {
        s->stop_here();
        s->thread.detach();
        return;
    }
    asio::post(s->io, [s] { s->stop_here(); });
    // Returns only after stop_here has run, so the goodbyes have been handed to the sockets by
    // then.
    if (s->thread.joinable()) s->thread.join();
}

}  // namespace zelk::mdns
