// oauth_test.cpp — the sign-in's rules as tables, the loopback pair with an injected binder and in a network
// namespace without IPv6, whole authorizations against a test "browser" on real sockets, and the token POST against
// scripted servers on 127.0.0.1.
#include "services/oauth.h"

#include "log_capture.h"
#include "script_server.h"
#include "services/test_calls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using common::json::Value;
using namespace std::chrono_literals;
using testing_support::Peer;
using testing_support::ScriptServer;

// The expected English page, written out in full so that a change in the production template shows
// up as a difference here. The language table below also uses it as a template: it replaces the
// language tag, the title text (which stands in both the title and the heading) and the closing
// sentence.
const std::string english_page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Signed in</title><style>body{margin:0;min-height:100vh;"
    "display:grid;place-items:center;font:16px/1.5 system-ui,sans-serif;color:#1f2937;background:#f8fafc}@media "
    "(prefers-color-scheme:dark){body{color:#e5e7eb;background:#0f172a}}main{text-align:center;padding:24px}h1{"
    "font-size:22px;margin:0 0 8px}</style></head><body><main><h1>Signed in</h1><p>You can close this tab and go back "
    "to Tolvo.</p></main></body></html>";

// The length is taken from the string, so it counts UTF-8 bytes and not letters, as HTTP requires;
// the "ß" in the German page adds two.
std::string answer_bytes(const std::string& page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + page;
}
const std::string not_found_bytes =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nCache-Control: "
    "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";

// A blocking client socket on a loopback address; -1 when the connection was refused.
int dial(int family, std::uint16_t port) {
    // The receive time-out makes a listener that neither answers nor closes end the test's read
    // after five seconds instead of hanging the whole run.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // in6addr_loopback is already in network byte order, while INADDR_LOOPBACK below is a
        // host-order number and needs htonl.
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed connect of whatever cause gives -1, and the socket is closed first so that the
    // repeated refusal checks leak no descriptors.
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tells whether something listens on the port, not whether anyone accepts: the kernel completes
// the handshake into the backlog by itself. A probe of a port being served leaves behind a
// connection that ended without sending a request.
bool refuses(std::uint16_t port, int family = AF_INET) {
    int fd = dial(family, port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// Everything the listener sends until it closes (or resets) the connection.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        // An orderly close, a reset and the five-second time-out all end the loop alike. An empty
        // result therefore means "no bytes came", and a test that must tell a prompt close from a
        // time-out has to measure the time as well.
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The test "browser": one request, the whole answer.
std::string visit(std::uint16_t port, std::string_view request, int family = AF_INET) {
    // Gives "refused" when there was no connection and "" when the connection closed without an
    // answer, so the two cases stay apart in a failed comparison. MSG_NOSIGNAL on the send keeps a
    // listener that has already closed from ending the test program with SIGPIPE.
    int fd = dial(family, port);
    if (fd < 0) return "refused";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto answer = read_to_end(fd);
    ::close(fd);
    return answer;
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// One answer of a command, waited for.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<ipc::Answer>> answer;
    int count = 0;

    // The callback holds a bare pointer to this Outcome, so the Outcome must live until the answer
    // has come. A second call raises the count but does not replace the first answer, which lets a
    // test check for exactly one call.
    oauth::Answered answered() {
        return [this](Result<ipc::Answer> a) {
            std::lock_guard hold(mutex);
            ++count;
            if (!answer) answer.emplace(std::move(a));
            // Notified with the mutex held: the waiter cannot see the answer, return and destroy
            // the condition variable before this call is done.
            changed.notify_all();
        };
    }
    // Does not wait. Tests use it to show that an authorization is still open after a request that
    // must not end it.
    bool ready() {
        std::lock_guard hold(mutex);
        return answer.has_value();
    }
    // The failure text, or "" for a success.
    std::string failure(std::chrono::milliseconds limit = 10s) {
        wait(limit);
        return *answer ? "" : answer->error();
    }
    Value json(std::chrono::milliseconds limit = 10s) {
        wait(limit);
        // A failure becomes a JSON string holding its text, so comparing it with an expected
        // object prints the reason.
        if (!*answer) return Value("failed: " + answer->error());
        return *common::json::parse((*answer)->text());
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock hold(mutex);
        // After a time-out a failure is stored in place of the missing answer, so callers may read
        // the optional without checking it. An answer arriving later then no longer replaces it.
        EXPECT_TRUE(changed.wait_for(hold, limit, [this] { return answer.has_value(); })) << "no answer";
        if (!answer) answer.emplace(common::fail("no answer"));
    }
};

TEST(SignInRules, AllowedUrls) {
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"https://idp.example/auth?x=1", ""},
        {"HTTPS://IDP.Example/auth", ""},
        {"http://localhost/auth", ""},
        {"http://localhost:8080/auth", ""},
        {"http://127.0.0.1:9/token", ""},
        {"http://[::1]:9/token", ""},
        {"http://idp.example/auth", "only https URLs are allowed"},
        {"http://localhost.example/auth", "only https URLs are allowed"},
        {"http://127.0.0.2/auth", "only https URLs are allowed"},
        {"ftp://idp.example/", "only https URLs are allowed"},
        {"javascript:alert(1)", "only https URLs are allowed"},
        {"/auth", "relative URL without a base"},
        {"https://", "empty host"},
    };
    // clang-format on
    for (const auto& [text, failure] : cases) {
        auto allowed = oauth::allowed_url(text);
        EXPECT_EQ(allowed ? "" : allowed.error(), failure) << text;
    }
}

// The query starts at the first "?" and is split at "&". "/cb?a=1&&code=2" gives "a=1", an empty
// piece and "code=2", so it is an answer; "/cb?x=1?code=2" gives the single piece "x=1?code=2", so
// it is not. "%63ode" would decode to "code" but is compared as it stands.
TEST(SignInRules, AnswersCarryCodeOrErrorAsAPieceOfTheQuery) {
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"/callback?state=x&code=abc", true}, {"/callback?code=", true}, {"/?error=access_denied&state=1", true},
        {"/cb?a=1&&code=2", true}, {"/cb?codex=1", false}, {"/cb?xcode=1", false}, {"/cb?state=code=1", false},
        {"/code=1", false}, {"/favicon.ico", false}, {"/cb?", false}, {"/cb?%63ode=1", false},
        {"/cb#code=1", false}, {"/cb?x=1?code=2", false},
    };
    // clang-format on
    for (const auto& [target, answer] : cases) EXPECT_EQ(oauth::is_answer(target), answer) << target;
}

// Lines may end in a bare line feed and the HTTP version may be absent. The byte 0xff is not valid
// UTF-8 and becomes U+FFFD (ef bf bd), while percent escapes stay as they are. With two spaces
// after GET the target would be empty, and so there is none.
TEST(SignInRules, TheRequestTargetOfAWholeHead) {
    // clang-format off
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"GET /callback?state=x&code=abc HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?state=x&code=abc"},
        {"GET /a HTTP/1.1\n\n", "/a"},
        {"GET /a%20b?q=%FF HTTP/1.1\r\n\r\n", "/a%20b?q=%FF"},
        {"GET /\xff HTTP/1.1\r\n\r\n", "/\xef\xbf\xbd"},
        {"GET /only\r\n\r\n", "/only"},
        {"POST /callback?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
        {"get /callback?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET http://localhost:1/cb?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET  /a HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET\r\n\r\n", std::nullopt},
    };
    // clang-format on
    for (const auto& [head, target] : cases) EXPECT_EQ(oauth::request_target(head), target) << head;
}

TEST(SignInRules, TheHeadGrowsReadByReadUpToItsLimit) {
    // Feeds the whole text in pieces of the given size and stops at the first step that ends the
    // head, as a connection would; the result is that last step.
    auto in_reads = [](const std::string& whole, std::size_t size) {
        std::string head;
        oauth::HeadRead step;
        for (std::size_t at = 0; at < whole.size() && !step.ended; at += size) {
            step = oauth::add_read(head, std::string_view(whole).substr(at, size));
        }
        return step;
    };
    const std::string start = "GET /cb?code=1 HTTP/1.1\r\nX: ";
    // Pads a header so that the head is exactly `total` bytes long; the 4 taken off are the
    // closing empty line.
    auto padded = [&](std::size_t total) { return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n"; };

    // 16384 bytes are sixteen reads of 1024, and the empty line arrives with the last of them,
    // exactly at the limit.
    auto exact = in_reads(padded(oauth::max_head), 1024);
    EXPECT_TRUE(exact.ended);
    EXPECT_EQ(exact.target, "/cb?code=1");
    // One byte more: after sixteen reads the head holds 16384 bytes ending in "\r\n\r", still
    // without its empty line. The seventeenth read, a single byte, would make 16385 and ends the
    // head without a target.
    auto beyond = in_reads(padded(oauth::max_head + 1), 1024);
    EXPECT_TRUE(beyond.ended);
    EXPECT_EQ(beyond.target, std::nullopt);

    // The read that would pass the limit ends it, even though its empty line lies within the limit.
    std::string head = start + std::string(16000 - start.size(), 'a');
    EXPECT_FALSE(oauth::add_read(head, "").ended);
    // 16000 bytes plus this read of 404 make 16404, above 16384. The empty line would end at byte
    // 16004, but the size is judged for the read as a whole.
    auto last = oauth::add_read(head, "\r\n\r\n" + std::string(400, 'b'));
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(last.target, std::nullopt);

    // The empty line split across reads, a byte at a time, is found.
    auto split = in_reads(get("/cb?error=x"), 1);
    EXPECT_TRUE(split.ended);
    EXPECT_EQ(split.target, "/cb?error=x");
    // The text runs out after one line end, so the head stays open; closing such a connection is
    // the work of the code that reads the socket.
    EXPECT_FALSE(in_reads("GET /cb?code=1 HTTP/1.1\r\n", 5).ended);
}

TEST(SignInRules, TheAnswerPageAndTheTwoAnswers) {
    EXPECT_EQ(oauth::answer_page(locale::Language::en), english_page);
    // Pins the size in bytes, which is the Content-Length a browser gets.
    EXPECT_EQ(english_page.size(), 549u);
    // clang-format off
    const std::tuple<locale::Language, const char*, const char*, const char*> pages[] = {
        {locale::Language::de, "de", "Angemeldet", "Du kannst diesen Tab schließen und zu Tolvo zurückkehren."},
        {locale::Language::es, "es", "Sesión iniciada", "Puedes cerrar esta pestaña y volver a Tolvo."},
        {locale::Language::fr, "fr", "Connecté", "Vous pouvez fermer cet onglet et revenir à Tolvo."},
        {locale::Language::it, "it", "Accesso eseguito", "Puoi chiudere questa scheda e tornare a Tolvo."},
        {locale::Language::nb, "nb", "Logget på", "Du kan lukke denne fanen og gå tilbake til Tolvo."},
        {locale::Language::nl, "nl", "Aangemeld", "Je kunt dit tabblad sluiten en teruggaan naar Tolvo."},
        {locale::Language::pl, "pl", "Zalogowano", "Możesz zamknąć tę kartę i wrócić do Tolvo."},
    };
    // clang-format on
    for (const auto& [language, tag, title, text] : pages) {
        std::string expected = english_page;
        // Replaces every occurrence and goes on searching behind the inserted text, so a
        // replacement that contained the searched words could not loop. "Signed in" needs this, as
        // it occurs twice.
        auto swap = [&](const std::string& from, const std::string& to) {
            for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size())) {
                expected.replace(at, from.size(), to);
            }
        };
        swap("lang=\"en\"", std::string("lang=\"") + tag + "\"");
        swap("Signed in", title);
        swap("You can close this tab and go back to Tolvo.", text);
        EXPECT_EQ(oauth::answer_page(language), expected) << tag;
    }
    EXPECT_EQ(oauth::response("200 OK", english_page), answer_bytes(english_page));
    EXPECT_EQ(oauth::response("404 Not Found", ""), not_found_bytes);
}

// A binder that takes real listeners on 127.0.0.1 and fails ::1 as told, remembering the ports it was given.
struct ScriptedBinder {
    // `v6` scripts the ::1 attempts in order, and a non-zero `v4` makes every IPv4 bind fail with
    // that errno.
    explicit ScriptedBinder(std::vector<int> v6, int v4 = 0) : v6_errors(std::move(v6)), v4_error(v4) {}
    std::vector<int> v6_errors;  // one per ::1 attempt; 0 binds for real
    int v4_error = 0;
    // Filled by the ::1 attempts alone. bind_loopback asks for ::1 on the port its IPv4 listener
    // just got, so this is also the list of IPv4 ports that were tried.
    std::vector<std::uint16_t> ports;

    oauth::Binder binder() {
        // Captures this object by pointer, so it must outlive the bind_loopback call.
        return [this](int family, std::uint16_t port) -> oauth::Bound {
            if (family == AF_INET) {
                if (v4_error) return {common::Fd(), v4_error};
                return oauth::bind_listener(family, port);
            }
            ports.push_back(port);
            // The port is recorded first, so the size is the number of this attempt. With the
            // script {EADDRINUSE}, attempt 1 reads entry 0 and fails, and attempt 2 lies past the
            // end, gets 0 and binds for real.
            int error = ports.size() <= v6_errors.size() ? v6_errors[ports.size() - 1] : 0;
            if (error) return {common::Fd(), error};
            return oauth::bind_listener(family, port);
        };
    }
};

TEST(LoopbackPair, ARetryForEachPortTakenOnIpv6ThenTheLastError) {
    ScriptedBinder taken({EADDRINUSE, EADDRINUSE, EADDRINUSE, EADDRINUSE, EADDRINUSE});
    auto bound = oauth::bind_loopback(taken.binder());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "no free loopback port (Address already in use (os error 98))");
    ASSERT_EQ(taken.ports.size(), 5u);
    // Giving up must also release the IPv4 listeners that did bind, one for each of the five
    // attempts.
    for (auto port : taken.ports) EXPECT_TRUE(refuses(port)) << "left open: " << port;

    ScriptedBinder once({EADDRINUSE});
    auto second = oauth::bind_loopback(once.binder());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->fds.size(), 2u);
    EXPECT_EQ(once.ports.size(), 2u);
    EXPECT_EQ(second->port, once.ports.back());
    // The port of the first, failed pair was let go and is not part of the result.
    EXPECT_TRUE(refuses(once.ports.front()));

    // These two errors mean that the machine has no ::1, so another port would not help: one
    // attempt, and the IPv4 listener is kept alone.
    for (int missing : {EADDRNOTAVAIL, EAFNOSUPPORT}) {
        ScriptedBinder no_ipv6({missing});
        auto alone = oauth::bind_loopback(no_ipv6.binder());
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(alone->fds.size(), 1u);
        EXPECT_EQ(no_ipv6.ports.size(), 1u);
    }

    // An IPv4 failure is final. No ::1 attempt follows, and the text comes without the "no free
    // loopback port" frame.
    ScriptedBinder no_ipv4({}, EACCES);
    auto refused = oauth::bind_loopback(no_ipv4.binder());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
    EXPECT_TRUE(no_ipv4.ports.empty());
}

// The answer as the browser gets it in the language pages are in now.
std::string page_now() { return answer_bytes(oauth::answer_page(locale::effective())); }

// The sign-in service with a stand-in browser opener that records the URLs it was given.
class SignIn : public ::testing::Test {
protected:
    SignIn() {
        // English unless a test stores a language (which lasts for the rest of the process).
        setenv("LANGUAGE", "en_US", 1);
        // Short, so that silent connections, such as those left by refusal probes, are dropped
        // quickly.
        settings_.read_wait = 300ms;
        // Called by the service from a thread of its own, hence the mutex. The failure text is
        // looked up at each call, so a test may set it after the service has been made.
        settings_.open_link = [this](std::string_view url) -> Result<void> {
            std::lock_guard hold(mutex_);
            opened_.emplace_back(url);
            if (!browser_failure_.empty()) return common::fail(browser_failure_);
            return {};
        };
    }
    std::shared_ptr<oauth::OAuthSessions>& sessions() {
        // The service takes its own copy of the settings here, on first use. A test must change
        // settings_ before its first prepare or authorize; later changes have no effect.
        if (!sessions_) sessions_ = std::make_shared<oauth::OAuthSessions>(settings_);
        return sessions_;
    }
    struct Prepared {
        std::string id;
        std::uint16_t port = 0;
    };
    Prepared prepare() {
        auto answer = sessions()->prepare();
        EXPECT_TRUE(answer) << answer.error();
        auto json = *common::json::parse(answer->text());
        Prepared p;
        p.id = json["id"].get<std::string>();
        auto uri = json["redirectUri"].get<std::string>();
        p.port = static_cast<std::uint16_t>(std::stoi(uri.substr(std::string("http://localhost:").size())));
        return p;
    }
    // The service's callback points at the Outcome without owning it, so the caller must keep the
    // returned pointer until the answer is in. `authorize(id)->failure()` meets this because the
    // temporary lives until the wait is over.
    std::shared_ptr<Outcome> authorize(const std::string& id, const std::string& url = "https://idp.example/auth") {
        auto outcome = std::make_shared<Outcome>();
        sessions()->authorize(id, url, focus_, outcome->answered());
        return outcome;
    }
    std::vector<std::string> opened() {
        std::lock_guard hold(mutex_);
        return opened_;
    }

    oauth::Settings settings_;
    // Empty unless a test sets it, in which case the success is given without a window to bring
    // forward.
    oauth::Focus focus_;
    std::string browser_failure_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
    // Declared last and so destroyed first: the fixture lets go of the service before the mutex
    // and the list that the browser opener uses are gone.
    std::shared_ptr<oauth::OAuthSessions> sessions_;
};

TEST_F(SignIn, PrepareGivesAnIdAndARedirectUriWithoutAPath) {
    auto answer = sessions()->prepare();
    ASSERT_TRUE(answer) << answer.error();
    auto json = *common::json::parse(answer->text());
    std::vector<std::string> keys;
    for (auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "redirectUri"}));
    auto id = json["id"].get<std::string>();
    // 32 hexadecimal digits and four dashes, the dashes at positions 8, 13, 18 and 23.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
        }
    }
    // Position 14 holds the UUID's version, 4. Position 19 holds its variant, whose two top bits
    // are 10, which leaves the digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(json["redirectUri"].get<std::string>().starts_with("http://localhost:"));

    auto second = prepare();
    EXPECT_NE(second.id, id);
    // A prepared session is kept until it is cancelled or its authorization ends; preparing
    // another does not replace it.
    EXPECT_EQ(sessions()->size(), 2u);
    // Both addresses take connections on the port; they wait in the backlog until an authorization serves them.
    EXPECT_FALSE(refuses(second.port, AF_INET));
    EXPECT_FALSE(refuses(second.port, AF_INET6));
}

TEST_F(SignIn, CancelForgetsASessionAndClosesItsListeners) {
    auto p = prepare();
    sessions()->cancel("never-issued");
    sessions()->cancel(p.id);
    sessions()->cancel(p.id);
    EXPECT_EQ(sessions()->size(), 0u);
    EXPECT_TRUE(refuses(p.port));
    // Cancelling before the authorization removes the session, so the id is now unknown rather
    // than "cancelled", and the browser is not opened.
    EXPECT_EQ(authorize(p.id)->failure(), "unknown sign-in");
    EXPECT_TRUE(opened().empty());
}

TEST_F(SignIn, TheBrowsersRedirectIsTheAnswer) {
    std::vector<std::string> order;
    std::mutex order_mutex;
    focus_ = [&](std::function<void()> then) {
        {
            std::lock_guard hold(order_mutex);
            order.push_back("focus");
        }
        then();
    };
    auto p = prepare();
    auto outcome = authorize(p.id, "https://idp.example/auth?redirect_uri=http%3A%2F%2Flocalhost");
    // The visit may come before the service accepts anything; it then waits in the backlog. A
    // request that is no answer gets the 404 and leaves the authorization open.
    EXPECT_EQ(visit(p.port, get("/favicon.ico")), not_found_bytes);
    EXPECT_FALSE(outcome->ready());
    EXPECT_EQ(visit(p.port, get("/callback?state=x&code=abc"), AF_INET6), page_now());
    EXPECT_EQ(outcome->json(), Value::parse(R"({"callbackUrl": "http://localhost:)" + std::to_string(p.port) +
                                            R"(/callback?state=x&code=abc"})"));
    // json() has waited for the answer, and the answer waits for `then`, so the focus step is
    // already recorded and can be read without its mutex.
    EXPECT_EQ(order, std::vector<std::string>{"focus"});
    EXPECT_EQ(opened(), std::vector<std::string>{"https://idp.example/auth?redirect_uri=http%3A%2F%2Flocalhost"});
    EXPECT_EQ(outcome->count, 1);
    EXPECT_EQ(sessions()->size(), 0u);
    EXPECT_TRUE(refuses(p.port, AF_INET));
    EXPECT_TRUE(refuses(p.port, AF_INET6));
    EXPECT_EQ(authorize(p.id)->failure(), "unknown sign-in");
}

TEST_F(SignIn, BadRequestsFailOnlyTheirConnection) {
    auto p = prepare();
    auto outcome = authorize(p.id);
    // clang-format off
    const std::pair<const char*, std::string> closed[] = {
        {"POST", "POST /cb?code=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"lower-case get", "get /cb?code=1 HTTP/1.1\r\n\r\n"},
        {"absolute target", "GET http://localhost/cb?code=1 HTTP/1.1\r\n\r\n"},
        {"oversized head", "GET /cb?code=1 HTTP/1.1\r\nX: " + std::string(oauth::max_head, 'a') + "\r\n\r\n"},
        {"no empty line before the end", "GET /cb?code=1 HTTP/1.1\r\n"},
    };
    // clang-format on
    for (const auto& [what, request] : closed) {
        // A successful connection here also shows that the previous bad request did not close the
        // listener.
        int fd = dial(AF_INET, p.port);
        ASSERT_GE(fd, 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Ends the sending side while the reading side stays open, so the service sees the end of
        // the input inside the head. Without it the read time-out would drop the connection, and
        // this case would go untested.
        if (std::string_view(what) == "no empty line before the end") ::shutdown(fd, SHUT_WR);
        // Bad requests are closed without a single byte, unlike a well-formed GET that is no
        // answer, which gets the 404.
        EXPECT_EQ(read_to_end(fd), "") << what;
        ::close(fd);
    }
    // A silent client is dropped after one read's time; the listener goes on.
    auto silent_since = std::chrono::steady_clock::now();
    int silent = dial(AF_INET, p.port);
    EXPECT_EQ(read_to_end(silent), "");
    // The service drops the client after its read time of 300 ms, while the client's own receive
    // limit is 5 seconds. Staying under 3 seconds shows that the service closed first.
    EXPECT_LT(std::chrono::steady_clock::now() - silent_since, 3s);
    ::close(silent);
    EXPECT_FALSE(outcome->ready());
    EXPECT_EQ(visit(p.port, get("/cb?error=access_denied")), page_now());
    EXPECT_EQ(outcome->json()["callbackUrl"], "http://localhost:" + std::to_string(p.port) + "/cb?error=access_denied");
}

TEST_F(SignIn, ASecondAuthorizationOfOneSessionIsRefusedAndTheFirstGoesOn) {
    auto p = prepare();
    auto first = authorize(p.id);
    // The first authorization has taken the listeners, but the session stays registered while it
    // runs, so the text differs from that of an unknown id.
    EXPECT_EQ(authorize(p.id)->failure(), "this sign-in already ran");
    EXPECT_FALSE(first->ready());
    EXPECT_EQ(visit(p.port, get("/?code=1")), page_now());
    EXPECT_EQ(first->json()["callbackUrl"], "http://localhost:" + std::to_string(p.port) + "/?code=1");
}

TEST_F(SignIn, RefusalsBeforeTheBrowser) {
    auto p = prepare();
    EXPECT_EQ(authorize(p.id, "http://idp.example/auth")->failure(), "only https URLs are allowed");
    EXPECT_EQ(authorize(p.id, "/auth")->failure(), "relative URL without a base");
    EXPECT_EQ(authorize("nobody")->failure(), "unknown sign-in");
    EXPECT_TRUE(opened().empty());
    // A refused URL costs nothing: the session keeps its listeners, and the same id is authorized
    // again below. A browser that fails to start does end the session.
    EXPECT_EQ(sessions()->size(), 1u);

    browser_failure_ = "no app is registered for this link; is the client installed?";
    EXPECT_EQ(authorize(p.id)->failure(),
              "the browser did not open: no app is registered for this link; is the client installed?");
    EXPECT_EQ(sessions()->size(), 0u);
    EXPECT_TRUE(refuses(p.port));
}

TEST_F(SignIn, CancelAndTheTimeLimitEndTheWait) {
    // Must come before prepare(), which makes the service with a copy of the settings.
    settings_.answer_wait = 400ms;
    auto waiting = prepare();
    auto cancelled = authorize(waiting.id);
    EXPECT_FALSE(refuses(waiting.port));  // served: this connection is read and dropped as silent
    sessions()->cancel(waiting.id);
    EXPECT_EQ(cancelled->failure(), "cancelled");
    EXPECT_TRUE(refuses(waiting.port));
    EXPECT_TRUE(refuses(waiting.port, AF_INET6));

    auto idle = prepare();
    auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(authorize(idle.id)->failure(), "cancelled");
    // The time limit gives the same "cancelled" as a real cancel, so the elapsed time is what
    // tells that the limit ended this wait.
    EXPECT_GE(std::chrono::steady_clock::now() - since, 400ms);
    EXPECT_EQ(sessions()->size(), 0u);
    EXPECT_TRUE(refuses(idle.port));
}

TEST_F(SignIn, ACancelWhileTheBrowserOpensEndsTheWaitAsItBegins) {
    std::mutex gate;
    // The test holds the gate while the opener waits for it, which keeps the authorization from
    // getting past the browser step until the cancel is in. This needs authorize to open the
    // browser off the calling thread; otherwise the call would not return.
    std::unique_lock held(gate);
    settings_.open_link = [&](std::string_view) -> Result<void> {
        std::lock_guard wait_for_test(gate);
        return {};
    };
    auto p = prepare();
    auto outcome = authorize(p.id);
    sessions()->cancel(p.id);
    held.unlock();
    EXPECT_EQ(outcome->failure(), "cancelled");
    EXPECT_TRUE(refuses(p.port));
}

TEST_F(SignIn, ThePageIsInTheStoredLanguageElseTheSystemsElseEnglish) {
    auto page_for = [&] {
        auto p = prepare();
        auto outcome = authorize(p.id);
        auto answer = visit(p.port, get("/?code=1"));
        // The browser can have its page before the command has answered, so the Outcome is kept
        // alive until the callback has run.
        outcome->wait(10s);
        return answer;
    };
    // Norwegian Nynorsk has no page of its own and gets the nb one; Japanese has no page and falls
    // back to English.
    setenv("LANGUAGE", "nn_NO.UTF-8", 1);
    EXPECT_EQ(page_for(), answer_bytes(oauth::answer_page(locale::Language::nb)));
    setenv("LANGUAGE", "ja_JP", 1);
    EXPECT_EQ(page_for(), answer_bytes(english_page));
    testing_support::TempFolder data{"tolvo-oauth-language"};
    // LANGUAGE still says ja_JP, so the German page shows that the stored language wins. This step
    // has to stay last, since a stored language would hide the system's in the cases above.
    locale::set_tolvo_language(data.path(), locale::Language::de);
    EXPECT_EQ(page_for(), answer_bytes(oauth::answer_page(locale::Language::de)));
}

TEST_F(SignIn, NoLogLineCarriesTheSecrets) {
    testing_support::LogCapture logs({"tolvo_desktop_lib", "tolvo_desktop_lib::oauth"});
    // Opens both log targets down to trace, so that the most detailed lines are searched too.
    for (const char* target : {"tolvo_desktop_lib", "tolvo_desktop_lib::oauth"}) {
        logging::target(target)->set_level(spdlog::level::trace);
    }
    auto p = prepare();
    auto outcome = authorize(p.id);
    // The query piece is "code-secret" without "code=", so this is no answer and the wait goes on.
    // It puts a secret into a request that takes the 404 path.
    visit(p.port, get("/favicon.ico?code-secret"));
    visit(p.port, get("/cb?state=state-secret&code=code-secret"));
    EXPECT_TRUE(outcome->json()["callbackUrl"].get<std::string>().ends_with("code=code-secret"));

    ScriptServer token([](Peer& peer) {
        peer.read_request();
        peer.respond(200, {{"Content-Type", "application/json"}}, R"({"access_token":"token-secret"})");
    });
    Outcome post;
    sessions()->post(token.url("/token"), "code=code-secret&code_verifier=verifier-secret", post.answered());
    EXPECT_EQ(post.json()["status"], 200);
    auto cancelled = prepare();
    auto other = authorize(cancelled.id, "https://idp.example/auth?state=url-secret");
    sessions()->cancel(cancelled.id);
    // Lets the cancelled authorization finish, so that its log lines are in before the text is
    // read.
    other->wait(10s);

    auto text = logs.text();
    // Guards against an empty capture, with which every search below would pass without proving
    // anything.
    EXPECT_NE(text.find("prepared"), std::string::npos) << "nothing was logged at all";
    for (const char* secret : {"code-secret", "state-secret", "verifier-secret", "token-secret", "url-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
}

TEST(LoopbackWithoutIpv6, OneListenerOn127001Serves) {
    // The test runs twice: the outer run starts this same program in a new network namespace with
    // the variable set, and the inner run, which finds the variable, does the real check.
    if (!std::getenv("TOLVO_TEST_NO_IPV6")) {
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user network namespaces here";
        // The path of the running test program, handed to the shell script as its $0.
        auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        // Inside: the loopback interface up, its IPv6 address gone (or IPv6 missing altogether).
        std::string command =
            "unshare -rn sh -c 'ip link set lo up && { ip -6 addr del ::1/128 dev lo 2>/dev/null || true; } && "
            "TOLVO_TEST_NO_IPV6=1 LANGUAGE=en_US exec \"$0\" --gtest_filter=LoopbackWithoutIpv6.*' '" +
            self + "' >/dev/null";
        // The exec makes the inner test program's exit status that of the command, so a failed
        // check inside is a failure here, though its output is discarded.
        EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the namespace failed";
        return;
    }
    auto bound = oauth::bind_loopback();
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->fds.size(), 1u);

    oauth::Settings settings;
    settings.open_link = [](std::string_view) -> Result<void> { return {}; };
    auto sessions = std::make_shared<oauth::OAuthSessions>(settings);
    auto prepared = sessions->prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    auto uri = (*common::json::parse(prepared->text()))["redirectUri"].get<std::string>();
    auto port = static_cast<std::uint16_t>(std::stoi(uri.substr(std::string("http://localhost:").size())));
    auto id = (*common::json::parse(prepared->text()))["id"].get<std::string>();
    Outcome outcome;
    // No focus function, as without a main window. The English page below is expected because the
    // outer command sets LANGUAGE to en_US.
    sessions->authorize(id, "https://idp.example/", nullptr, outcome.answered());
    EXPECT_EQ(visit(port, get("/?code=1")), answer_bytes(english_page));
    EXPECT_EQ(outcome.json()["callbackUrl"], "http://localhost:" + std::to_string(port) + "/?code=1");
}

// oauth_post against scripted servers; each test's service has a client of its own.
class TokenPost : public ::testing::Test {
protected:
    Outcome& post(const std::string& url, std::string form) {
        // Made on the first post with a copy of the settings, so a test must change settings_
        // before that.
        if (!sessions_) sessions_ = std::make_shared<oauth::OAuthSessions>(settings_);
        // Held by pointer, so the callbacks and the returned references stay valid when the vector
        // grows with later posts.
        outcomes_.push_back(std::make_unique<Outcome>());
        sessions_->post(url, std::move(form), outcomes_.back()->answered());
        return *outcomes_.back();
    }

    oauth::Settings settings_;
    std::shared_ptr<oauth::OAuthSessions> sessions_;
    std::vector<std::unique_ptr<Outcome>> outcomes_;
};

TEST_F(TokenPost, TheFormGoesByteForByteAndEveryStatusIsAnAnswer) {
    std::mutex mutex;
    std::vector<testing_support::HttpRequest> seen;
    ScriptServer server([&](Peer& peer) {
        // Serves request after request on one connection, which is what lets the accepted count of
        // 1 below show that the client reuses it.
        while (auto request = peer.read_request()) {
            {
                std::lock_guard hold(mutex);
                seen.push_back(*request);
            }
            if (request->target == "/bad") {
                peer.respond(400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})");
            } else if (request->target == "/moved") {
                // The 302 is handed to the page as it is. Had the client followed it, a request
                // for /elsewhere would make four seen requests instead of three.
                peer.respond(302, {{"Location", "/elsewhere"}}, "moved");
            } else {
                peer.respond(200, {}, std::string("ok \xff\xfe end"));
            }
        }
    });
    // Already form-encoded: "%2B" must arrive as "%2B". Decoding it, or encoding it again to
    // "%252B", would change the code.
    const std::string form = "grant_type=authorization_code&code=a%2Bb&redirect_uri=http%3A%2F%2Flocalhost%3A1";
    EXPECT_EQ(post(server.url("/bad"), form).json(),
              Value::parse(R"({"status": 400, "body": "{\"error\":\"invalid_grant\"}"})"));
    EXPECT_EQ(post(server.url("/moved"), "").json(), Value::parse(R"({"status": 302, "body": "moved"})"));
    // The bytes ff and fe are not valid UTF-8, and each becomes one U+FFFD, since the body goes to
    // the page as JSON text. The fragment is cut before sending, as the seen target "/plain"
    // shows.
    EXPECT_EQ(post(server.url("/plain#frag"), "x").json()["body"], "ok \xef\xbf\xbd\xef\xbf\xbd end");
    EXPECT_EQ(server.accepted(), 1) << "the client keeps its connection";

    std::lock_guard hold(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, form);
    EXPECT_EQ(seen[0].value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].value("Accept"), "application/json");
    EXPECT_EQ(seen[0].value("User-Agent"), "TolvoDesktop/0.1.29");
    EXPECT_EQ(seen[1].body, "");
    // An empty form still declares its length, so the server does not wait for a body.
    EXPECT_EQ(seen[1].value("Content-Length"), "0");
    EXPECT_EQ(seen[2].target, "/plain");
}

TEST_F(TokenPost, RefusedBeforeSendingAndFailuresOfTheExchange) {
    settings_.http.total_timeout = 300ms;
    // Makes the client accept the test authority's certificates; the next test meets the same kind
    // of server without this setting and is refused.
    settings_.http.extra_ca_file = services::testing::TestCa::get().file;
    ScriptServer nobody([](Peer&) {});
    EXPECT_EQ(post("http://idp.example/token", "a=1").failure(), "only https URLs are allowed");
    EXPECT_EQ(post(nobody.url("/token", "ftp"), "a=1").failure(), "only https URLs are allowed");
    EXPECT_EQ(post("token", "a=1").failure(), "relative URL without a base");
    // Shows that the refusals come before any connection: the ftp URL names this very server, yet
    // nothing reached it.
    EXPECT_EQ(nobody.accepted(), 0);

    ScriptServer stall([](Peer& peer) {
        peer.read_request();
        // Promises ten bytes and sends two. The connection and the head are then complete, so it
        // is the total time-out of 300 ms that ends the exchange, not the one for connecting.
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        peer.wait_closed(5s);
    });
    EXPECT_TRUE(post(stall.url("/token"), "a=1").failure().starts_with("Operation timed out"))
        << outcomes_.back()->failure();
    ScriptServer trusted([](Peer& peer) {
        if (!peer.start_tls(services::testing::TestCa::get().local)) return;
        peer.read_request();
        peer.respond(200, {}, "{}");
    });
    EXPECT_EQ(post(trusted.url("/token", "https"), "a=1").json(), Value::parse(R"({"status": 200, "body": "{}"})"));
}

TEST(TokenPostTrust, AnUntrustedCertificateIsRefused) {
    ScriptServer server([](Peer& peer) {
        if (!peer.start_tls(services::testing::TestCa::get().local)) return;
        peer.read_request();
        peer.respond(200, {}, "{}");
    });
    // Default settings, hence no extra trust anchor: the handshake must fail although the server
    // itself works.
    auto sessions = std::make_shared<oauth::OAuthSessions>();
    Outcome outcome;
    sessions->post(server.url("/token", "https"), "a=1", outcome.answered());
    auto failure = outcome.failure();
    EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
}

}  // namespace
