// net_socket_test.cpp — the five socket commands through the dispatcher against scripted servers on 127.0.0.1:
// plain, implicit TLS and STARTTLS with certificates of the test's own making.
#include "services/test_calls.h"

#include "script_server.h"
#include "temp_folder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using common::json::Value;
using namespace std::chrono_literals;
using services::testing::Reply;
using testing_support::Peer;
using testing_support::ScriptServer;
using testing_support::TlsIdentity;

// Without the test CA as an extra trusted file, a TLS handshake with this file's servers would
// fail verification even where the test expects success. The deadline is a parameter so that a
// test of an unanswered connect need not wait 30 seconds.
net_socket::SocketOptions socket_options(std::chrono::milliseconds deadline = 30s) {
    net_socket::SocketOptions options;
    options.connect_deadline = deadline;
    options.extra_ca_file = services::testing::TestCa::get().file;
    return options;
}

class Sockets : public services::testing::Calls {
protected:
    explicit Sockets(std::chrono::milliseconds deadline = 30s) : Calls({}, socket_options(deadline)) {}

    // Gives back the raw reply rather than an id, so a test can look at the failure text of a
    // refused connect; `open` builds on it where success is expected.
    Reply connect(std::uint16_t port, bool tls = false, const std::string& host = "127.0.0.1") {
        Value request = Value::object();
        request["host"] = host;
        request["port"] = port;
        request["tls"] = tls;
        Value args = Value::object();
        args["request"] = request;
        return json("net_socket_connect", args.dump());
    }
    // EXPECT is used because a gtest ASSERT can stand only in a function that returns void. A
    // caller that cannot go on without an id has to check it for itself.
    std::string open(std::uint16_t port, bool tls = false) {
        auto reply = connect(port, tls);
        EXPECT_TRUE(reply.ok()) << reply.failure();
        return reply.json().value("id", "");
    }
    Reply read(const std::string& id) { return json("net_socket_read", R"({"id":")" + id + R"("})"); }
    // The bytes of a read reply, or "<end>".
    std::string data(const std::string& id) {
        // A read reply starts with a marker byte: one zero byte alone is the end of the stream,
        // and 0x01 comes before data. A failure comes back as its text in angle brackets, so it
        // shows up in a comparison instead of passing for data.
        auto reply = read(id);
        if (!reply.ok()) return "<" + reply.failure() + ">";
        // The zero byte is built with a count because the literal "\0" would convert to an empty
        // string and never match.
        if (reply.body == std::string(1, '\0')) return "<end>";
        EXPECT_EQ(reply.body[0], '\x01');
        return reply.body.substr(1);
    }
    Reply write(const std::string& id, std::string_view bytes) {
        Value header = Value::object();
        header["id"] = id;
        return frame("net_socket_write", header, bytes);
    }
    Reply on(const char* command, const std::string& id) { return json(command, R"({"id":")" + id + R"("})"); }
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
    // The address keeps port 0, so the kernel picks a free port at bind and getsockname reads it
    // back. The socket never listens, and it is closed before the number is returned.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Holds every connection open until the client ends it.
ScriptServer holding_server() {
    return ScriptServer([](Peer& peer) { peer.wait_closed(30s); });
}

TEST_F(Sockets, ConnectChecksItsRequestAndNumbersOnlyWhatSucceeds) {
    auto server = holding_server();
    const std::string port = std::to_string(server.port());
    const std::string refused = std::to_string(closed_port());
    const std::pair<std::string, std::string> cases[] = {
        {R"({"request":{"host":"","port":25,"tls":false}})", "host and port are required"},
        {R"({"request":{"host":"127.0.0.1","port":0,"tls":false}})", "host and port are required"},
        {R"({"request":{"host":"127.0.0.1","tls":false}})",
         "invalid args `request` for command `net_socket_connect`: missing field `port`"},
        {R"({"request":{"host":"127.0.0.1","port":70000,"tls":false}})",
         "invalid args `request` for command `net_socket_connect`: invalid value: integer `70000`, expected u16"},
        {R"({"request":{"host":"127.0.0.1","port":"25","tls":false}})",
         "invalid args `request` for command `net_socket_connect`: invalid type: string \"25\", expected u16"},
        {R"({"request":{"host":"127.0.0.1","port":)" + refused + R"(,"tls":false}})",
         "cannot reach 127.0.0.1:" + refused + ": Connection refused"},
    };
    for (const auto& [args, failure] : cases) EXPECT_EQ(json("net_socket_connect", args).failure(), failure) << args;
    EXPECT_EQ(server.accepted(), 0);
    // The positional form of the request, in the order host, port, tls. The six failures above
    // used up no number, so the first success is still "s1".
    EXPECT_EQ(json("net_socket_connect", R"({"request":["127.0.0.1",)" + port + R"(,false]})").json(),
              Value::parse(R"({"id":"s1"})"));
    EXPECT_EQ(open(server.port()), "s2");
}

class SlowSockets : public Sockets {
protected:
    SlowSockets() : Sockets(300ms) {}
};

TEST_F(SlowSockets, AHostThatNeverAnswersRunsIntoTheDeadline) {
    // A listener that takes no connection, with its one-place queue filled: the next attempt is never answered.
    ScriptServer server([](Peer&) {}, 0);
    // The server has to stop accepting before the filler connects; otherwise the filler would be
    // taken out of the queue and leave room for the attempt under test.
    server.stop_accepting();
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(50ms);
    // Running out of time has its own text, unlike the "cannot reach" of a refused port. The 300
    // ms deadline of this fixture is what ends the attempt.
    EXPECT_EQ(connect(server.port()).failure(), "127.0.0.1:" + std::to_string(server.port()) + " did not answer");
    EXPECT_EQ(sockets_->size(), 0u);
    ::close(filler);
}

TEST_F(Sockets, ThirtyTwoAreOpenAtMost) {
    auto server = holding_server();
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(open(server.port()));
    // This is the 33rd connect while 32 sockets are open.
    EXPECT_EQ(connect(server.port()).failure(), "too many open mail connections");
    EXPECT_EQ(on("net_socket_close", ids[7]).body, "null");
    // Closing ids[7], which is "s8", frees a place but not its number. The refused connect took no
    // number either, so the next id is "s33".
    EXPECT_EQ(open(server.port()), "s33");
}

TEST_F(Sockets, ReadsGiveAtMost65536BytesAndTheEndAgainAndAgain) {
    const std::string sent(70000, 'm');
    ScriptServer server([&](Peer& peer) {
        peer.write(sent);
        peer.shutdown_write();
        peer.wait_closed(10s);
    });
    auto id = open(server.port());
    std::this_thread::sleep_for(100ms);  // all of it waits in the socket
    auto first = read(id);
    // 70,000 bytes wait, so the first read is full: 65,536 bytes of data plus the marker make
    // 65,537. The remaining 4,464 are left for the loop below.
    ASSERT_EQ(first.body.size(), 65537u);
    EXPECT_EQ(first.body[0], '\x01');
    std::string got = first.body.substr(1);
    // The size check bounds the loop: a failing read would return its text again and again, and
    // that text would be appended until the length is reached. In the good case one pass brings
    // 65,536 to 70,000 and the next read gives "<end>".
    for (std::string more; (more = data(id)) != "<end>" && got.size() < sent.size();) got += more;
    EXPECT_EQ(got, sent);
    EXPECT_EQ(data(id), "<end>");
    EXPECT_EQ(data(id), "<end>");
    // Reaching the end of the stream does not remove the socket; it keeps its place in the
    // registry until it is closed.
    EXPECT_EQ(sockets_->size(), 1u);
}

TEST_F(Sockets, WritesAndAReadThatWaitsBesideThem) {
    ScriptServer server([](Peer& peer) {
        // Echoes what arrives until the client ends.
        for (std::string got; !(got = peer.read_some()).empty();) peer.write("echo:" + got);
    });
    auto id = open(server.port());
    // The read starts before any write, so the writes below succeed only if a waiting read does
    // not hold them up.
    auto waiting = start_json("net_socket_read", R"({"id":")" + id + R"("})");
    EXPECT_EQ(write(id, "").body, "null");
    EXPECT_FALSE(waiting->wait(100ms)) << "an empty write sent something";
    EXPECT_EQ(write(id, "hello").body, "null");
    auto echoed = wait(waiting);
    // The marker stands in a literal of its own because a hex escape takes in every hex digit that
    // follows: in "\x01echo" the letters e and c would become part of the number.
    EXPECT_EQ(echoed.body, std::string("\x01") + "echo:hello");

    Value numbered = Value::parse(R"({"id":5})");
    // A number as id and a header that is not an object get the same answer as a missing id; an
    // unknown id of the right type gets "connection closed" instead.
    EXPECT_EQ(frame("net_socket_write", numbered, "x").failure(), "missing id");
    EXPECT_EQ(frame("net_socket_write", Value::array(), "x").failure(), "missing id");
    EXPECT_EQ(write("s99", "x").failure(), "connection closed");
    EXPECT_EQ(bytes("net_socket_write", "\x01").failure(), "store frame too short");
    EXPECT_EQ(sockets_->size(), 1u);
}

TEST_F(Sockets, CloseShutsTheWriteSideAndForgetsTheSocket) {
    // Declared before the server so that it outlives it, as the server's handler writes to it
    // through a reference.
    std::atomic<bool> ended{false};
    ScriptServer server([&](Peer& peer) { ended = peer.read_some().empty(); });
    // Closing an id that was never given out succeeds, and so does the second close below. Reading
    // or upgrading a closed id fails.
    EXPECT_EQ(on("net_socket_close", "s7").body, "null");
    auto id = open(server.port());
    EXPECT_EQ(on("net_socket_close", id).body, "null");
    EXPECT_EQ(on("net_socket_close", id).body, "null");
    EXPECT_EQ(read(id).failure(), "connection closed");
    EXPECT_EQ(on("net_socket_starttls", id).failure(), "connection closed");
    // The server sees the end on its own side some time after the close was answered, so the test
    // polls for up to one second (100 times 10 ms).
    for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(sockets_->size(), 0u);
}

// An SMTP-like conversation: a greeting, STARTTLS, then lines in TLS, and with `nest` a second STARTTLS inside it.
ScriptServer mail_server(const TlsIdentity& identity, bool implicit, bool nest = false) {
    // The identity is captured by reference and must outlive the server; the two flags are copied.
    return ScriptServer([&identity, implicit, nest](Peer& peer) {
        if (implicit && !peer.start_tls(identity)) return;
        peer.write("220 mail ready\r\n");
        for (int layer = 0; layer < (nest ? 2 : 1); ++layer) {
            if (peer.read_until("\r\n") != "STARTTLS\r\n") return;
            peer.write("220 go ahead\r\n");
            if (!peer.start_tls(identity)) return;
        }
        // `read_until` keeps the line ending, so "EHLO tolvo\r\n" comes back as "250 EHLO
        // tolvo\r\n" with no ending added.
        for (std::string line; !(line = peer.read_until("\r\n")).empty();) peer.write("250 " + line);
    });
}

TEST_F(Sockets, StartTlsUpgradesInPlaceAndNests) {
    const auto& ca = services::testing::TestCa::get();
    // Four combinations, from one TLS layer (plain, one STARTTLS) to three (implicit TLS with two
    // STARTTLS inside it). Plain and nested also upgrades a stream that is already TLS.
    for (bool implicit : {false, true}) {
        for (bool nest : {false, true}) {
            SCOPED_TRACE(std::string(implicit ? "implicit" : "plain") + (nest ? ", nested" : ""));
            auto server = mail_server(ca.local, implicit, nest);
            auto id = open(server.port(), implicit);
            ASSERT_FALSE(id.empty());
            EXPECT_EQ(data(id), "220 mail ready\r\n");
            for (int layer = 0; layer < (nest ? 2 : 1); ++layer) {
                EXPECT_EQ(write(id, "STARTTLS\r\n").body, "null");
                // The go-ahead must be read before the upgrade: left in the stream, its plain text
                // would be taken for the server's part of the handshake.
                EXPECT_EQ(data(id), "220 go ahead\r\n");
                EXPECT_EQ(on("net_socket_starttls", id).body, "null");
            }
            EXPECT_EQ(write(id, "EHLO tolvo\r\n").body, "null");
            EXPECT_EQ(data(id), "250 EHLO tolvo\r\n");
            EXPECT_EQ(on("net_socket_close", id).body, "null");
        }
    }
}

TEST_F(Sockets, ARefusedCertificateGivesNoIdAndBreaksAnUpgradedSocket) {
    const auto& ca = services::testing::TestCa::get();
    auto misnamed = mail_server(ca.other_name, true);
    EXPECT_EQ(connect(misnamed.port(), true).failure(),
              "TLS with 127.0.0.1 failed: certificate verify failed: IP address mismatch");
    TlsIdentity stranger;
    auto unknown = mail_server(stranger, false);
    auto id = open(unknown.port());
    // The failed TLS connect above used up no number, so this plain connect is the first to get
    // one.
    EXPECT_EQ(id, "s1");
    EXPECT_EQ(data(id), "220 mail ready\r\n");
    EXPECT_EQ(write(id, "STARTTLS\r\n").body, "null");
    EXPECT_EQ(data(id), "220 go ahead\r\n");
    EXPECT_EQ(on("net_socket_starttls", id).failure(),
              "TLS with 127.0.0.1 failed: certificate verify failed: self-signed certificate");
    // The failed upgrade took both halves with it, so reads, writes and a second upgrade fail from
    // here on. The socket still counts as open, as the size of 1 shows, until close removes it.
    EXPECT_EQ(read(id).failure(), "connection closed");
    EXPECT_EQ(write(id, "x").failure(), "connection closed");
    EXPECT_EQ(on("net_socket_starttls", id).failure(), "connection closed");
    EXPECT_EQ(sockets_->size(), 1u);
    EXPECT_EQ(on("net_socket_close", id).body, "null");
    EXPECT_EQ(sockets_->size(), 0u);
}

TEST(TlsServerName, AddressesAndDnsNames) {
    struct Case {
        const char* host;
        const char* name;  // null: "invalid dns name"
        bool ip;
    };
    // clang-format off
    const Case cases[] = {
        {"127.0.0.1",        "127.0.0.1",        true},
        {"::1",              "::1",              true},
        {"mail.example.com", "mail.example.com", false},
        {"Mail.Example.",    "Mail.Example",     false},
        {"_smtp.example",    "_smtp.example",    false},
        {"mail example.com", nullptr,            false},
        {"",                 nullptr,            false},
        {"-mail.example",    nullptr,            false},
        {"mail..example",    nullptr,            false},
        {"1.2.3.999",        nullptr,            false},
        {"[::1]",            nullptr,            false},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto name = net_socket::server_name(c.host);
        if (!c.name) {
            EXPECT_EQ(name ? "" : name.error(), "invalid dns name") << c.host;
            continue;
        }
        ASSERT_TRUE(name) << c.host;
        EXPECT_EQ(name->name, c.name);
        EXPECT_EQ(name->ip, c.ip) << c.host;
    }
}

TEST_F(Sockets, ANewDocumentClosesEverySocket) {
    // The server notices the end of each connection but keeps its own side open, so only the shell's close can
    // end a read that waits.
    std::atomic<int> ended{0};
    ScriptServer server([&](Peer& peer) {
        if (peer.wait_closed(10s)) ++ended;
        // Holds the server's side open for a second after it saw the end. Without this the
        // server's own close could end the waiting read and hide a missing close on this side.
        std::this_thread::sleep_for(1s);
    });
    auto quiet = open(server.port());
    auto reading = open(server.port());
    auto waiting = start_json("net_socket_read", R"({"id":")" + reading + R"("})");
    EXPECT_FALSE(waiting->wait(50ms));
    sockets_->close_all();
    // The limit of 500 ms is shorter than the server's one-second sleep, so a read that ends in
    // time was ended by `close_all`.
    EXPECT_FALSE(wait(waiting, 500ms).ok());
    EXPECT_EQ(sockets_->size(), 0u);
    // Both connections must be seen to end, the idle one and the one with a read waiting; the poll
    // allows up to two seconds.
    for (int i = 0; i < 200 && ended < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(read(quiet).failure(), "connection closed");
}

}  // namespace
