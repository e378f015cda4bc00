// download_test.cpp — the HTTPS client against a real TLS server on 127.0.0.1.
//
// The server is a few Asio coroutines on one thread of its own, answering each path with a scripted reply (a
// status and body, a short body behind a longer Content-Length, an endless stream, a stall). Its certificates are
// the test support's self-signed TLS identities, and reach the client only as the Transfer's extra CA file, so the
// system trust store alone never trusts it.
#include "web/download.h"

#include "temp_folder.h"
#include "tls_identity.h"
#include "tree_snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TlsIdentity;

// What the server sends for one path.
struct Reply {
    int status = 200;
    std::string body{};
    std::string headers{};                // extra header lines, each ending in "\r\n"
    std::optional<std::size_t> length{};  // Content-Length, when it is not the length of what is sent
    std::size_t stream = 0;               // after `body`, this many more bytes in 64 KiB writes
    bool stall = false;                   // after `body`, keep the connection open and send nothing
};

// The coroutines run on thread_ alone, while the tests call the public methods from their own
// thread. So the request text is guarded by a mutex, and the results of a streamed reply are
// atomics.
class Server {
public:
    using Route = std::function<Reply(const std::string& path)>;

    // The order matters. Port 0 lets the system pick a free port, and the socket already listens
    // when the constructor returns, so a client can connect at once. The accept loop is spawned
    // before the thread starts, because run() returns immediately when the context has no work.
    Server(const TlsIdentity& identity, Route route) : route_(std::move(route)) {
        SSL_CTX_use_certificate(tls_.native_handle(), identity.cert.get());
        SSL_CTX_use_PrivateKey(tls_.native_handle(), identity.key.get());
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even while sessions are suspended, so a stalled reply does not
    // delay the end of a test. The thread must be joined before the members it uses are destroyed.
    ~Server() {
        io_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    // Returns a copy, since a later connection overwrites the text. It is empty until a first
    // request has been read.
    std::string last_request() {
        std::lock_guard guard(lock_);
        return last_request_;
    }
    // Waits (boundedly) for the end of a streamed reply: whether the client hung up before all was sent.
    bool client_hung_up_early(std::size_t* sent) {
        // At most 500 sleeps of 10 ms, about five seconds. If the stream has not ended by then,
        // the result is false, whatever the count says.
        for (int i = 0; i < 500 && !stream_ended_; ++i) std::this_thread::sleep_for(10ms);
        *sent = streamed_;
        return stream_ended_ && hung_up_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // Each connection gets a coroutine of its own, so a session that stalls or streams
            // does not keep the next client from being accepted.
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), tls_);
        try {
            co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            std::string request;
            co_await asio::async_read_until(tls, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
            {
                // The request is recorded before the reply is written, so a client that has its
                // answer finds its own request in last_request(). The inner block releases the
                // mutex before the next co_await.
                std::lock_guard guard(lock_);
                last_request_ = request;
            }
            // Cuts the target out of the request line. In "GET /archive HTTP/1.1" the first space
            // is at 3, so start is 4; the next space is at 12, and the 8 characters between are
            // "/archive".
            const auto start = request.find(' ') + 1;
            const Reply reply = route_(request.substr(start, request.find(' ', start) - start));
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: " +
                              std::to_string(reply.length.value_or(reply.body.size() + reply.stream)) +
                              "\r\nConnection: close\r\n" + reply.headers + "\r\n" + reply.body;
            co_await asio::async_write(tls, asio::buffer(out), asio::use_awaitable);
            // stream() swallows a failed write itself, so control comes back here either way.
            // After a hang-up it is the shutdown below that may throw, and the outer catch ends
            // the session.
            if (reply.stream > 0) co_await stream(tls, reply.stream);
            if (reply.stall) {
                // An hour outlasts any test here; in practice the wait ends when the destructor
                // stops the context.
                asio::steady_timer forever(io_, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            }
            co_await tls.async_shutdown(asio::use_awaitable);
        } catch (const std::exception&) {
            // The client went away or the handshake failed; both are what some tests ask for.
        }
    }

    asio::awaitable<void> stream(asio::ssl::stream<asio::ip::tcp::socket>& tls, std::size_t total) {
        const std::string chunk(64 * 1024, 'z');
        std::size_t sent = 0;
        try {
            while (sent < total) {
                // The last write is cut to what remains. The 64 MiB of "/huge" are exactly 1024
                // full chunks.
                const std::size_t n = std::min(chunk.size(), total - sent);
                co_await asio::async_write(tls, asio::buffer(chunk.data(), n), asio::use_awaitable);
                // Counts only writes that completed. These bytes went into the connection, which
                // does not mean the client read them: some may still sit in socket buffers.
                sent += n;
            }
        } catch (const std::exception&) {
            hung_up_ = true;
        }
        streamed_ = sent;
        // Set last, because client_hung_up_early waits for this flag and then reads the other two.
        // Set earlier, it could let a test see an old count or miss the hang-up.
        stream_ended_ = true;
    }

    Route route_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{io_};
    // Started in the constructor's body, not in the initializers, so the members declared below it
    // exist before the coroutines touch them.
    std::thread thread_;
    std::mutex lock_;
    std::string last_request_;
    std::atomic<bool> hung_up_{false}, stream_ended_{false};
    std::atomic<std::size_t> streamed_{0};
};

// Gives the digest in the form the downloads are checked against: "sha256-" and 64 lower-case hex
// digits.
std::string sha256_text(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    std::string out = "sha256-";
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", sum[i]);
    return out;
}

// Reproducible bytes that cover more than text: index 1 gives 7919 >> 3 = 989, stored as 221, and
// index 2 gives 1979, stored as 187. The sequence repeats every 2048 bytes.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919u) >> 3);
    return out;
}

// The folder and the two identities are made once for the suite, but each test has its own Server,
// so the recorded request and the stream flags start fresh.
class DownloadTest : public ::testing::Test {
protected:
    // Runs before the first test object is built. That is needed because the initializer of
    // server_ dereferences local_.
    static void SetUpTestSuite() {
        temp_ = new testing_support::TempFolder("tolvo-download");
        folder_ = temp_->path();
        // The URLs name the host by its address, so the certificate must carry it as an IP entry.
        // The other identity names a host that no test connects to.
        local_ = new TlsIdentity("IP:127.0.0.1");
        other_ = new TlsIdentity("DNS:wrong.example");
        ASSERT_TRUE(local_->write_pem(folder_ / "local.pem"));
        ASSERT_TRUE(other_->write_pem(folder_ / "other.pem"));
    }
    static void TearDownTestSuite() {
        delete local_;
        delete other_;
        delete temp_;
    }

    // The archive's body (700 KiB: many write-callback chunks) and the routes of most tests.
    static inline const std::string archive = pattern(700 * 1024);
    // Runs on the server's thread. It reads nothing but its argument and the constant archive, so
    // it needs no lock.
    static Reply route(const std::string& path) {
        if (path == "/archive") return {.body = archive};
        // One byte short, yet announced with its true length of 716799. The HTTP transfer
        // completes normally, and only the comparison with the expected size can reject it.
        if (path == "/short") return {.body = archive.substr(0, archive.size() - 1)};
        if (path == "/long") return {.body = archive + "!"};
        if (path == "/huge") return {.stream = 64 << 20};
        // Announces 716800 bytes and sends 10, so the client has reason to keep waiting.
        if (path == "/stall") return {.body = archive.substr(0, 10), .length = archive.size(), .stall = true};
        if (path == "/moved") return {.status = 302, .body = "no Location"};
        if (path == "/error") return {.status = 500, .body = "oops"};
        if (path.starts_with("/hop/")) {
            // The number is how many redirects are left: "/hop/3" leads to 2, 1 and 0, which is
            // three redirects before "landed".
            const int left = std::stoi(path.substr(5));
            if (left == 0) return {.body = "landed"};
            return {.status = 302, .headers = "Location: /hop/" + std::to_string(left - 1) + "\r\n"};
        }
        return {.status = 404, .body = "not here"};
    }

    ota::Transfer trusting_local() const { return {.extra_ca_file = folder_ / "local.pem"}; }

    inline static testing_support::TempFolder* temp_ = nullptr;
    inline static fs::path folder_;
    inline static TlsIdentity* local_ = nullptr;
    inline static TlsIdentity* other_ = nullptr;
    Server server_{*local_, route};
};

TEST_F(DownloadTest, FetchReturnsTheBodyUpToItsLimitAndAsksForAFreshCopy) {
    const std::size_t size = archive.size();
    auto whole = ota::fetch(server_.url("/archive"), size, trusting_local());
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole.value(), archive);
    EXPECT_NE(server_.last_request().find("\r\nCache-Control: no-cache\r\n"), std::string::npos);

    // The limit is inclusive: 716800 bytes passed above with a limit of 716800, and the same body
    // fails with 716799.
    auto over = ota::fetch(server_.url("/archive"), size - 1, trusting_local());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), server_.url("/archive") + ": response too large");
}

TEST_F(DownloadTest, RedirectsAreFollowedThreeTimesAndOnlyToHttps) {
    auto three = ota::fetch(server_.url("/hop/3"), 100, trusting_local());
    ASSERT_TRUE(three.ok()) << three.error();
    EXPECT_EQ(three.value(), "landed");

    const std::string four = server_.url("/hop/4");
    auto refused = ota::fetch(four, 100, trusting_local());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), four + ": Maximum (3) redirects followed");

    // The same server's address written with http: refused before any byte is sent, directly or after a redirect.
    const std::string plain = "http" + server_.url("/hop/0").substr(5);
    auto direct = ota::fetch(plain, 100, trusting_local());
    ASSERT_FALSE(direct.ok());
    // Only the URL prefix is compared, because the rest of the message is not fixed by this test.
    EXPECT_TRUE(direct.error().starts_with(plain + ": ")) << direct.error();

    // The lambda holds plain by reference and runs on the server's thread, so plain must outlive
    // this server. It does, being declared first.
    Server downgrading(
        *local_, [&](const std::string&) { return Reply{.status = 302, .headers = "Location: " + plain + "\r\n"}; });
    auto redirected = ota::fetch(downgrading.url("/x"), 100, trusting_local());
    ASSERT_FALSE(redirected.ok());
    EXPECT_TRUE(redirected.error().starts_with(downgrading.url("/x") + ": ")) << redirected.error();
}

TEST_F(DownloadTest, StatusesOutsideTwoHundredsFailWithTheStatus) {
    const fs::path file = folder_ / "status.zip";
    for (auto [path, status] : {std::pair{"/missing", 404}, {"/error", 500}, {"/moved", 302}}) {
        const std::string url = server_.url(path);
        const std::string text = url + ": HTTP status " + std::to_string(status);
        auto body = ota::fetch(url, 1000, trusting_local());
        ASSERT_FALSE(body.ok()) << path;
        EXPECT_EQ(body.error(), text);
        // For "/missing" the size 8 and the digest match the body "not here" exactly, so the
        // status alone must cause the failure. An error page must not pass as an archive.
        auto archive_done = ota::download_to_file(url, file, 8, sha256_text("not here"), trusting_local());
        ASSERT_FALSE(archive_done.ok()) << path;
        EXPECT_EQ(archive_done.error(), text);
        EXPECT_FALSE(fs::exists(file)) << path;
    }
}

TEST_F(DownloadTest, TheCertificateMustBeTrustedAndNameTheHost) {
    Server wrong_name(*other_, route);
    struct Case {
        const char* what;
        std::string url;
        ota::Transfer transfer;
    };
    // Trust and host name are tested apart. In the second case the certificate is trusted but
    // names another host; in the third the name is right but the trusted certificate is a
    // different one.
    const Case cases[] = {
        {"only the system store", server_.url("/archive"), {}},
        {"certificate for another host", wrong_name.url("/archive"), {.extra_ca_file = folder_ / "other.pem"}},
        {"trusted, but not the server's", server_.url("/archive"), {.extra_ca_file = folder_ / "other.pem"}},
    };
    for (const auto& c : cases) {
        auto body = ota::fetch(c.url, archive.size(), c.transfer);
        ASSERT_FALSE(body.ok()) << c.what;
        EXPECT_TRUE(body.error().starts_with(c.url + ": ")) << c.what << ": " << body.error();
    }
}

TEST_F(DownloadTest, ArchiveIsStoredWhenSizeAndDigestMatch) {
    const fs::path file = folder_ / "good.zip";
    auto done =
        ota::download_to_file(server_.url("/archive"), file, archive.size(), sha256_text(archive), trusting_local());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(testing_support::contents(file), archive);
    fs::remove(file);
}

TEST_F(DownloadTest, ArchiveOfTheWrongSizeOrDigestFailsAndLeavesNoFile) {
    struct Case {
        const char* path;
        std::string hash;
        const char* error;
    };
    const Case cases[] = {
        {"/archive", sha256_text(archive + "x"), "web bundle archive hash does not match the signed manifest"},
        {"/archive", "SHA256-" + sha256_text(archive).substr(7),
         "web bundle archive hash does not match the signed manifest"},
        {"/short", sha256_text(archive), "web bundle archive has the wrong size"},
        {"/long", sha256_text(archive), "web bundle archive is larger than the signed manifest says"},
    };
    const fs::path file = folder_ / "bad.zip";
    for (const auto& c : cases) {
        // The stream is a temporary, so the file is written and closed before the download starts.
        // The check below then shows that a failure also removes a file that was there before.
        std::ofstream(file) << "left over from before";
        auto done = ota::download_to_file(server_.url(c.path), file, archive.size(), c.hash, trusting_local());
        ASSERT_FALSE(done.ok()) << c.path;
        EXPECT_EQ(done.error(), c.error) << c.path;
        EXPECT_FALSE(fs::exists(file)) << c.path;
    }
}

TEST_F(DownloadTest, ArchiveLargerThanDeclaredIsCutOffEarly) {
    const fs::path file = folder_ / "huge.zip";
    auto done = ota::download_to_file(server_.url("/huge"), file, 1000, sha256_text(""), trusting_local());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "web bundle archive is larger than the signed manifest says");
    std::size_t sent = 0;
    EXPECT_TRUE(server_.client_hung_up_early(&sent)) << "the server sent " << sent << " bytes";
    // The server stopped short of its 64 MiB, so the client did not read the excess to the end
    // before failing.
    EXPECT_LT(sent, std::size_t{64} << 20);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(DownloadTest, StalledServerIsGivenUpAfterTheReadTimeOut) {
    ota::Transfer impatient = trusting_local();
    // This limits silence, not the whole transfer. Both calls below wait it out one after the
    // other, about two seconds together, hence the wider bound of six.
    impatient.read_timeout = 1s;
    const std::string url = server_.url("/stall");
    const fs::path file = folder_ / "stall.zip";

    const auto start = std::chrono::steady_clock::now();
    auto body = ota::fetch(url, archive.size(), impatient);
    auto done = ota::download_to_file(url, file, archive.size(), sha256_text(archive), impatient);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), url + ": nothing received for 1 seconds");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), url + ": nothing received for 1 seconds");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_LT(took, 6s);
}

TEST_F(DownloadTest, ABodyAnnouncedAboveTheLimitIsRefusedBeforeItArrives) {
    const std::string url = server_.url("/huge");
    auto body = ota::fetch(url, 1 << 20, trusting_local());
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), url + ": response too large");
    std::size_t sent = 0;
    EXPECT_TRUE(server_.client_hung_up_early(&sent)) << "the server sent " << sent << " bytes";
    // The limit is 1 MiB and the announced length 64 MiB. The server may still push some data into
    // buffers before it notices the hang-up, so the bound leaves room up to 16 MiB.
    EXPECT_LT(sent, std::size_t{16} << 20);
}

TEST_F(DownloadTest, TheWholeTransferEndsAtItsTimeLimit) {
    ota::Transfer limited = trusting_local();
    limited.total_timeout = 1s;  // the read time-out alone would wait a minute
    const auto start = std::chrono::steady_clock::now();
    auto body = ota::fetch(server_.url("/stall"), archive.size(), limited);
    ASSERT_FALSE(body.ok());
    // Compares only the start of the message, since the text that follows can vary from run to
    // run.
    EXPECT_TRUE(body.error().starts_with(server_.url("/stall") + ": Operation timed out")) << body.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

}  // namespace
