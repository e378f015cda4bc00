/*
 * Checks when a page counts as refusing to be framed, first from bare header values, then through
 * real transfers against a small server in the same process. The server answers on its own thread
 * from construction to destruction and picks its reply by the request's path alone, so a test
 * states its answers as a table of paths and header lines. The failure test also reads the
 * captured log, because a page that cannot be reached gets the same verdict as one without
 * restrictions.
 */
#include "log_capture.h"
#include "services/web_tiles.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace web_tiles {
namespace {

// A loopback HTTP server that answers each path with fixed header lines; "/stall" never answers.
class HeaderServer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
    // for url(). The socket listens before the thread starts, so a connection made right after
    // construction waits in the queue until serve() accepts it.
    explicit HeaderServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the waiting accept() fail, which ends serve() and
    // lets the join return. The stalled clients are closed after the join, because serve() may
    // append to their list until then.
    ~HeaderServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int fd : stalled_) close(fd);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve() {
        for (;;) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // A request can arrive in several reads; the blank line marks its end, as a GET
            // carries no body.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The path lies between the first two spaces: in "GET /deny HTTP/1.1" start is 4 and
            // the next space is at 9, which gives the five characters "/deny".
            auto start = request.find(' ') + 1;
            auto path = request.substr(start, request.find(' ', start) - start);
            if (path == "/stall") {
                stalled_.push_back(client);  // held open, silent, until the server ends
                continue;
            }
            auto found = answers_.find(path);
            std::string head = found == answers_.end() ? "HTTP/1.1 404 Not Found\r\n" : found->second;
            // Every table entry must end in a line break, since further header lines are appended
            // directly. The five body bytes give probe() a body to refuse, so the write error it
            // accepts as success really occurs.
            std::string reply = head + "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
            (void)!write(client, reply.data(), reply.size());
            close(client);
        }
    }

    std::map<std::string, std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::vector<int> stalled_;
    std::thread thread_;
};

// Several values of one header are joined before they are judged: "ALLOWALL" and "DENY" become
// "allowall, deny", which is no longer exactly "allowall" and so refuses. In a policy only a lone
// "*" among the sources allows framing; "*.example.com" does not.
TEST(FramingHeaders, Table) {
    struct Case {
        std::vector<std::string> xfo, csp;
        bool refused;
    };
    // clang-format off
    const Case cases[] = {
        {{}, {}, false},
        {{"DENY"}, {}, true},
        {{"sameorigin"}, {}, true},
        {{"ALLOW-FROM https://a.example/"}, {}, true},
        {{"ALLOWALL"}, {}, false},
        {{"  AllowAll "}, {}, false},
        {{"ALLOWALL", "DENY"}, {}, true},
        {{"ALLOWALL"}, {"frame-ancestors 'self'"}, true},
        {{}, {"frame-ancestors 'none'"}, true},
        {{}, {"FRAME-ANCESTORS"}, true},
        {{}, {"default-src 'self'; frame-ancestors *"}, false},
        {{}, {"frame-ancestors https://a.example *"}, false},
        {{}, {"frame-ancestors *.example.com"}, true},
        {{}, {"script-src 'self'", "frame-ancestors 'none'"}, true},
        {{}, {"default-src 'none'"}, false},
        {{}, {"frame-ancestors *; frame-ancestors 'none'"}, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(framing_refused(c.xfo, c.csp), c.refused)
            << testing::PrintToString(c.xfo) << " " << testing::PrintToString(c.csp);
    }
}

TEST(Probe, LoopbackServer) {
    HeaderServer server({
        {"/ok", "HTTP/1.1 200 OK\r\n"},
        {"/deny", "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\n"},
        {"/allowall", "HTTP/1.1 200 OK\r\nx-frame-options: allowall\r\n"},
        {"/self",
         "HTTP/1.1 200 OK\r\nX-Frame-Options: ALLOWALL\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"},
        {"/two",
         "HTTP/1.1 200 OK\r\nContent-Security-Policy: script-src 'self'\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\n"},
        {"/error", "HTTP/1.1 500 Oops\r\nX-Frame-Options: DENY\r\n"},
        // Only the answer at the end of the redirects counts.
        {"/to-ok", "HTTP/1.1 302 Found\r\nLocation: /ok\r\nX-Frame-Options: DENY\r\n"},
        {"/to-deny", "HTTP/1.1 302 Found\r\nLocation: /deny\r\n"},
        {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nX-Frame-Options: DENY\r\n"},
    });
    struct Case {
        const char* path;
        bool refused;
    };
    // "/error" shows that a 500 answer's headers still count. "/loop" exceeds the five redirects
    // allowed, so the transfer fails and the page is framable although each answer said DENY.
    const Case cases[] = {{"/ok", false},   {"/deny", true},   {"/allowall", false}, {"/self", true}, {"/two", true},
                          {"/error", true}, {"/to-ok", false}, {"/to-deny", true},   {"/loop", false}};
    for (const auto& c : cases) EXPECT_EQ(probe(server.url(c.path)), c.refused) << c.path;
}

TEST(Probe, UnreachableAndStalledPagesAreFramable) {
    testing_support::LogCapture logs({"tolvo_desktop_lib::web_tiles"});
    HeaderServer server({});
    int closed_port;
    {
        HeaderServer gone({});
        closed_port = std::stoi(gone.url("").substr(17));
    }
    EXPECT_FALSE(probe("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    auto started = std::chrono::steady_clock::now();
    // The connection itself succeeds here; the one-second read limit is what ends the transfer.
    EXPECT_FALSE(probe(server.url("/stall"), {std::chrono::seconds(1), std::chrono::seconds(1)}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(logs.text().find("web tile probe http://127.0.0.1:" + std::to_string(closed_port) + "/: "),
              std::string::npos);
    EXPECT_NE(logs.text().find("web tile probe " + server.url("/stall") + ": "), std::string::npos);
}

}  // namespace
}  // namespace web_tiles
