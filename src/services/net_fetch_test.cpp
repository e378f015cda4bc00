// net_fetch_test.cpp — net_fetch, net_read and net_cancel through the dispatcher against scripted HTTP servers on
// 127.0.0.1, and the header rules and the registry's states as tables.
#include "services/test_calls.h"

#include "common/text.h"
#include "script_server.h"
#include "temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using common::json::Value;
using namespace std::chrono_literals;
using testing_support::HttpRequest;
using testing_support::Peer;
using testing_support::ScriptServer;
using testing_support::TlsIdentity;

// Fills in all five fields read_request requires, so a test names just what it varies. Nothing is
// checked here: a malformed method, URL or header list goes through as given, which the bad-input
// table relies on.
Value fetch_header(const std::string& id, const std::string& url, Value headers = Value::array(),
                   const std::string& redirect = "follow", const std::string& method = "GET") {
    Value h = Value::object();
    h["id"] = id;
    h["url"] = url;
    h["method"] = method;
    h["headers"] = std::move(headers);
    h["redirect"] = redirect;
    return h;
}

// A reply frame's header and body.
std::pair<Value, std::string> reply_frame(const services::testing::Reply& reply) {
    // A reply that doesn't decode becomes body text with a null header instead of an assertion, so
    // the caller's comparison fails and prints the reason. The body is copied into a string
    // because the frame is local to this function.
    auto frame = ipc::Frame::decode(reply.body);
    if (!frame) return {Value(), "not a frame: " + frame.error()};
    return {frame->header, std::string(frame->body())};
}

// Requests as the server read them, and a way to wait for a count of them.
struct Seen {
    // One mutex and one condition variable serve both the request list and the closed flag, so a
    // waiter can be woken by the other kind of change and has to test its own condition again.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HttpRequest> requests;
    bool closed = false;  // a connection the script watched was ended by the client

    void add(HttpRequest r) {
        std::lock_guard guard(lock);
        requests.push_back(std::move(r));
        changed.notify_all();
    }
    void close() {
        std::lock_guard guard(lock);
        closed = true;
        changed.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock guard(lock);
        // Returns at once when the requests are already there, so a request that came before the
        // wait isn't missed. After ten seconds it gives false, and the test fails instead of
        // hanging.
        return changed.wait_for(guard, 10s, [&] { return requests.size() >= count; });
    }
    bool wait_closed() {
        std::unique_lock guard(lock);
        // The flag never goes back to false, so a close that happened before this call counts too.
        return changed.wait_for(guard, 10s, [&] { return closed; });
    }
    // Hands out a copy made under the lock, since a later push_back may move the vector's
    // elements. An index with no request yet throws from at().
    HttpRequest at(std::size_t i) {
        std::lock_guard guard(lock);
        return requests.at(i);
    }
};

using Route = std::function<void(const HttpRequest&, Peer&)>;

// Answers every request of a connection with `route`, keeping the connection while the client does.
ScriptServer http_server(std::shared_ptr<Seen> seen, Route route) {
    // Both captures are by value because the script runs after this function has returned; the
    // shared pointer keeps the record alive for as long as the script holds it.
    return ScriptServer([seen, route](Peer& peer) {
        // One turn per request, so a client that reuses its connection is served by the same
        // script run. That is what lets tests read accepted() as a measure of connection reuse.
        while (auto request = peer.read_request()) {
            // Recorded before the route answers: once a test has its reply, seen_->at(i) finds the
            // request without a wait.
            seen->add(*request);
            route(*request, peer);
        }
    });
}

// gzip of 50 times "decoded by the client " (made with mtime 0).
const std::string gzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x48\xaa\x54\x28\xc9\x48\x55"
    "\x48\xce\xc9\x4c\xcd\x2b\x51\x48\x19\x15\x1d\x15\x1d\x15\x1d\x15\x25\x49\x14\x00\x4b\x25\xb6\x0b\x4c"
    "\x04\x00\x00",
    53);

class Fetch : public services::testing::Calls {
protected:
    services::testing::Reply fetch(const Value& header, std::string_view body = {}) {
        return frame("net_fetch", header, body);
    }
    // The id is spliced into the JSON text unescaped, so test ids must not contain quotes or
    // backslashes.
    services::testing::Reply read(const std::string& id) { return json("net_read", R"({"id":")" + id + R"("})"); }
    void cancel(const std::string& id) { EXPECT_EQ(json("net_cancel", R"({"id":")" + id + R"("})").body, "null"); }

    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(Fetch, AGetCarriesOnlyThePagesHeadersAndWhatHttpNeeds) {
    auto server = http_server(seen_, [](const HttpRequest&, Peer& peer) {
        peer.respond(200, {{"Content-Type", "application/json"}, {"X-Mixed", "One"}}, R"({"ok":true})");
    });
    // fetch() cuts the URL at the first '#', so the server must see "/api?q=1" and no "#frag".
    auto reply = fetch(fetch_header("a", server.url("/api?q=1#frag")));
    ASSERT_TRUE(reply.ok()) << reply.failure();
    auto [header, body] = reply_frame(reply);
    EXPECT_EQ(header["status"], 200);
    EXPECT_EQ(header["statusText"], "OK");
    EXPECT_EQ(header["streaming"], false);
    // page_headers lower-cases names but leaves values alone and keeps the order of arrival. The
    // 11 is the byte count of {"ok":true}.
    EXPECT_EQ(header["headers"], Value::parse(R"([["content-type","application/json"],["x-mixed","One"],
                                                  ["content-length","11"]])"));
    EXPECT_EQ(body, R"({"ok":true})");
    // No wait is needed: 11 bytes are under whole_body_limit, so the course ends through end(),
    // which removes the entry before it calls answered.
    EXPECT_EQ(fetches_->size(), 0u);

    auto sent = seen_->at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/api?q=1");
    std::set<std::string> names;
    for (const auto& [name, value] : sent.headers) names.insert(common::ascii_lower(name));
    // Compared as a whole set, so a header the client adds by itself fails the test just as a
    // missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept-encoding"}));
    EXPECT_EQ(sent.value("user-agent"), "TolvoDesktop/0.1.29");
    EXPECT_EQ(sent.value("accept-encoding"), "gzip, br");
    EXPECT_EQ(sent.body, "");
}

TEST_F(Fetch, TheDropListKeepsHeadersFromTheServerAndTheRestArriveAsGiven) {
    auto server = http_server(seen_, [](const HttpRequest&, Peer& peer) { peer.respond(204, {}, ""); });
    // Sec-Fetch-Mode and Proxy-Authorization go by their prefix, the others on the drop list by
    // their whole name, without regard to case. Dropped headers are skipped silently, not refused;
    // the list also holds headers that must pass, among them a repeated one and an empty one.
    Value headers = Value::parse(R"([["Cookie","a=1"],["Sec-Fetch-Mode","cors"],["Proxy-Authorization","x"],
        ["Origin","tolvo://app"],["Accept-Encoding","identity"],["Referer","tolvo://app/"],["Host","evil"],
        ["Connection","close"],["TE","trailers"],["X-Api-Key","k"],["X-Tag","one"],["X-Tag","two"],
        ["User-Agent","Page/1"],["Accept","text/plain"],["X-Empty",""]])");
    // A 204 gives body_length nothing to report, so this answer takes the streamed path although
    // its body is empty.
    auto reply = fetch(fetch_header("h", server.url("/"), headers, "follow", "DELETE"));
    ASSERT_TRUE(reply.ok()) << reply.failure();
    auto sent = seen_->at(0);
    EXPECT_EQ(sent.method, "DELETE");
    for (const char* gone : {"cookie", "sec-fetch-mode", "proxy-authorization", "origin", "referer", "te"}) {
        EXPECT_TRUE(sent.values(gone).empty()) << gone;
    }
    // Host and Accept-Encoding do reach the server, but with the client's values in place of the
    // page's "evil" and "identity". Comparing the full list also catches a second copy of either.
    EXPECT_EQ(sent.values("host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    EXPECT_EQ(sent.values("accept-encoding"), std::vector<std::string>{"gzip, br"});
    EXPECT_EQ(sent.values("x-tag"), (std::vector<std::string>{"one", "two"}));
    // User-Agent isn't on the drop list, so the page's value replaces the client's default instead
    // of joining it.
    EXPECT_EQ(sent.values("user-agent"), std::vector<std::string>{"Page/1"});
    EXPECT_EQ(sent.values("accept"), std::vector<std::string>{"text/plain"});
    // An empty value is legal: check_header refuses only a line break or NUL in a value, and the
    // header must not vanish on its way out.
    EXPECT_EQ(sent.values("x-empty"), std::vector<std::string>{""});
    // The lookups above find names in any case, so the spelling is checked on the raw list.
    // Request names go out as the page wrote them, unlike response names, which page_headers
    // lower-cases.
    bool exact_case = false;
    for (const auto& [name, value] : sent.headers) exact_case = exact_case || (name == "X-Api-Key" && value == "k");
    EXPECT_TRUE(exact_case);
}

TEST_F(Fetch, ABodyIsSentAsGivenWithNoTypeOfTheClientsOwn) {
    auto server = http_server(seen_, [](const HttpRequest& request, Peer& peer) {
        if (request.method == "HEAD") {
            // Written by hand because the head must announce 4 bytes that are never sent. The
            // course's head_only flag makes body_length ignore that number; otherwise the page
            // would be promised a length that its empty body doesn't have.
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
            return;
        }
        peer.respond(201, {}, "made");
    });
    ASSERT_TRUE(fetch(fetch_header("p", server.url("/"), Value::array(), "follow", "POST"), "\x01{body}").ok());
    ASSERT_TRUE(fetch(fetch_header("q", server.url("/"), Value::array(), "follow", "POST")).ok());
    ASSERT_TRUE(fetch(fetch_header("r", server.url("/"), Value::array(), "follow", "PROPFIND"), "x").ok());
    // A HEAD answer announces a body that never comes; the connection stays good for the next request.
    auto head = fetch(fetch_header("s", server.url("/"), Value::array(), "follow", "HEAD"));
    ASSERT_TRUE(head.ok()) << head.failure();
    EXPECT_EQ(reply_frame(head).second, "");
    ASSERT_TRUE(fetch(fetch_header("t", server.url("/"))).ok());
    // Five fetches ran one after another over one connection. A client still expecting the HEAD
    // answer's 4 bytes could not have reused it for the last GET.
    EXPECT_EQ(server.accepted(), 1);
    // Each fetch finished before the next began, so the indexes follow the order of the calls:
    // POST with a body, POST without one, PROPFIND.
    auto with = seen_->at(0), without = seen_->at(1), custom = seen_->at(2);
    EXPECT_EQ(with.body, "\x01{body}");
    EXPECT_TRUE(with.values("content-type").empty());
    EXPECT_TRUE(with.values("expect").empty());
    // A POST without a body still has to state its length as 0, so the server knows that nothing
    // follows.
    EXPECT_EQ(without.value("content-length"), "0");
    EXPECT_EQ(custom.method, "PROPFIND");
    EXPECT_EQ(custom.body, "x");
}

TEST_F(Fetch, RedirectModes) {
    // /r/N redirects N more times, then answers.
    auto server = http_server(seen_, [](const HttpRequest& request, Peer& peer) {
        if (request.target.starts_with("/r/")) {
            // The number follows the three characters "/r/". From "/r/3" the client goes to
            // "/r/2", "/r/1" and "/end", which makes three redirects.
            int left = std::stoi(request.target.substr(3));
            std::string next = left > 1 ? "/r/" + std::to_string(left - 1) : "/end";
            peer.respond(302, {{"Location", next}}, "moved");
            return;
        }
        peer.respond(200, {{"X-End", "yes"}}, "end");
    });
    // A null failure means an answer is expected and status is compared; in the failing rows the 0
    // is never read. "/r/11" needs eleven redirects, one more than the limit of ten. "Follow" with
    // a capital is neither "follow" nor "error", so it hands the 302 back just as "manual" does.
    struct Case {
        const char* path;
        const char* redirect;
        int status;
        const char* failure;
    };
    // clang-format off
    const Case cases[] = {
        {"/r/3",  "follow", 200, nullptr},
        {"/r/11", "follow", 0,   "Maximum (10) redirects followed"},
        {"/r/1",  "manual", 302, nullptr},
        {"/r/1",  "Follow", 302, nullptr},
        {"/r/1",  "error",  0,   "redirect refused (redirect: \"error\")"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.redirect);
        // Every row uses the id "r" again, which works only because each ending, failed or not,
        // has removed the entry before the answer arrives. An entry left behind would turn the
        // next row into "duplicate request id".
        auto reply = fetch(fetch_header("r", server.url(c.path), Value::array(), c.redirect));
        if (c.failure) {
            EXPECT_EQ(reply.failure(), c.failure);
            continue;
        }
        ASSERT_TRUE(reply.ok()) << reply.failure();
        auto [header, body] = reply_frame(reply);
        EXPECT_EQ(header["status"], c.status);
        if (c.status == 302) {
            EXPECT_EQ(header["statusText"], "Found");
            EXPECT_EQ(header["headers"][0], Value::parse(R"(["location","/end"])"));
            EXPECT_EQ(body, "moved");
        } else {
            EXPECT_EQ(header["headers"][0], Value::parse(R"(["x-end","yes"])"));
            EXPECT_EQ(body, "end");
        }
    }
    EXPECT_EQ(fetches_->size(), 0u);
    // Both kinds of request share one pool: every request above went over the one connection.
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Fetch, ResponseHeadersAsThePageGetsThem) {
    auto server = http_server(seen_, [](const HttpRequest& request, Peer& peer) {
        if (request.target == "/coded") {
            peer.respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, gzipped);
            return;
        }
        // 599 isn't in the phrase table, which gives the empty statusText expected below. The
        // X-Rep values are spread out and differ in case so that the grouping has something to do.
        peer.respond(599,
                     {{"Set-Cookie", "a=1"},
                      {"X-Rep", "1"},
                      {"X-Latin", "caf\xE9"},
                      {"X-Other", "o"},
                      {"set-cookie", "b=2"},
                      {"x-rep", "2"},
                      {"X-Rep", "3"},
                      {"X-Tab", "a\tb"}},
                     "");
    });
    auto reply = fetch(fetch_header("h", server.url("/")));
    ASSERT_TRUE(reply.ok()) << reply.failure();
    auto header = reply_frame(reply).first;
    EXPECT_EQ(header["statusText"], "");
    // The three x-rep values stand together where the first one arrived, ahead of x-other. Both
    // cookies are gone, and so is X-Latin for its byte 0xE9, while a tab is allowed.
    // Content-Length stays because no coding was undone.
    EXPECT_EQ(header["headers"], Value::parse(R"([["x-rep","1"],["x-rep","2"],["x-rep","3"],["x-other","o"],
                                                  ["x-tab","a\tb"],["content-length","0"]])"));

    // The page gets the decoded bytes, so the headers that describe the coded ones are left out.
    auto coded = fetch(fetch_header("c", server.url("/coded")));
    ASSERT_TRUE(coded.ok()) << coded.failure();
    auto [coded_header, body] = reply_frame(coded);
    std::string decoded;
    for (int i = 0; i < 50; ++i) decoded += "decoded by the client ";
    EXPECT_EQ(body, decoded);
    EXPECT_EQ(coded_header["headers"], Value::parse(R"([["content-type","text/plain"]])"));
}

// An answer sends its head first and the body after it as it arrives, unless the body is announced as small; the
// Content-Length of the answer is announced only where the bytes the page gets are known beforehand.
TEST_F(Fetch, ABodyFollowsItsHeadAsItArrives) {
    // 300000 bytes are more than the 262144 of whole_body_limit, so this body is streamed. The
    // server's script refers to the string directly, so it must be declared before the server and
    // outlive it.
    std::string big(300000, '\0');
    // The bytes run 0, 7, 14 and so on, repeating only every 251 positions, so a lost, doubled or
    // swapped chunk shows up in the comparison unless it is shifted by a multiple of 251.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    auto server = http_server(seen_, [&big](const HttpRequest& request, Peer& peer) {
        if (request.target == "/coded") {
            peer.respond(200, {{"Content-Encoding", "gzip"}}, gzipped);
        } else if (request.target == "/small") {
            peer.respond(200, {}, "small");
        } else if (request.target == "/cut") {
            // Announces 300000 bytes, sends 50000 and ends its side, so the client sees the body
            // break off with 250000 bytes still due.
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big.substr(0, 50000));
            peer.shutdown_write();
        } else {
            peer.respond(200, {}, request.method == "HEAD" ? std::string_view() : std::string_view(big));
        }
    });
    struct Case {
        const char* path;
        const char* method;
        std::string body;
        bool announced;  // the answer's Content-Length is sent
        const char* failure;
        // Added to the received size to get the announced one: for "/cut", 50000 + 250000 =
        // 300000. It stays 0 for a body that arrives whole.
        std::size_t short_by = 0;  // the body ended this much before the announced length
    };
    std::string decoded;
    for (int i = 0; i < 50; ++i) decoded += "decoded by the client ";
    // clang-format off
    const Case cases[] = {
        {"/small", "GET",  "small", true,  ""},
        {"/big",   "GET",  big,     true,  ""},
        {"/coded", "GET",  decoded, false, ""},
        {"/big",   "HEAD", "",      false, ""},
        {"/cut",   "GET",  big.substr(0, 50000), true, "transfer closed with 250000 bytes remaining to read", 250000},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Started by hand instead of through fetch(), because the checks below need the pending
        // call itself: whether the answer was streamed and which length it announced.
        auto pending = start_bytes(
            "net_fetch",
            ipc::Frame::encode(fetch_header("b", server.url(c.path), Value::array(), "follow", c.method), ""));
        auto reply = wait(pending);
        // This holds for "/cut" too: its head was answered before the body broke off, so the error
        // can only appear as the body's failure.
        ASSERT_TRUE(reply.ok()) << reply.failure();
        // Size alone doesn't decide. The gzip body is short, yet it is streamed because its
        // decoded length isn't known beforehand, and the HEAD answer is streamed for want of any
        // length.
        EXPECT_EQ(pending->streamed, c.body != "small") << "only a body announced as small is read whole";
        EXPECT_EQ(reply_frame(reply).second, c.body);
        EXPECT_EQ(reply.body_failure, c.failure);
        EXPECT_EQ(pending->content_length, c.announced ? std::to_string(reply.body.size() + c.short_by) : "");
        EXPECT_EQ(fetches_->size(), 0u) << "the entry outlived its body";
    }
}

TEST_F(Fetch, ACancelInTheBodyFailsItAndClosesTheConnection) {
    auto server = ScriptServer([seen = seen_](Peer& peer) {
        if (!peer.read_request()) return;
        // One million announced bytes put the body on the streamed path, and after the 14 sent
        // here it stays open until the cancel.
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe first part");
        // An empty request serves as a signal that the head and the first part have been written.
        seen->add({});
        // Waits longer than the ten seconds of Seen::wait_closed, so a connection that stays open
        // fails the test's expectation before this script gives up.
        if (peer.wait_closed(20s)) seen->close();
    });
    auto pending = start_bytes("net_fetch", ipc::Frame::encode(fetch_header("m", server.url("/")), ""));
    {
        // Waits for the head alone. Waiting for the whole reply here would block, since the body
        // ends only through the cancel further down.
        std::unique_lock guard(pending->lock);
        ASSERT_TRUE(pending->changed.wait_for(guard, 10s, [&] { return pending->status != 0; })) << "no head";
    }
    ASSERT_TRUE(seen_->wait_for(1));
    EXPECT_EQ(fetches_->size(), 1u) << "the entry went before its body";
    // The head has already decided the course, so the cancel waiter can't answer a second time; it
    // goes to cancel_body, which fails the chunk being waited for and drops the exchange.
    cancel("m");
    auto reply = wait(pending);
    EXPECT_EQ(reply.body_failure, "cancelled");
    EXPECT_TRUE(seen_->wait_closed());
    EXPECT_EQ(fetches_->size(), 0u);
}

TEST_F(Fetch, AnEventStreamIsParkedAndReadChunkByChunk) {
    auto server = http_server(seen_, [](const HttpRequest&, Peer& peer) {
        // The two spaces and the capitals in the Content-Type check that is_event_stream skips
        // leading white space, ignores case and accepts parameters after the type.
        peer.write(
            "HTTP/1.1 200 OK\r\nContent-Type:  Text/Event-Stream; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
        for (const char* event : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
            std::this_thread::sleep_for(50ms);
            // Each chunk is its size in hexadecimal, a line break, the data and another line
            // break. "data: one" with its two newlines is 11 bytes, so its size line reads "b".
            peer.write(fmt::format("{:x}\r\n{}\r\n", std::strlen(event), event));
        }
        peer.write("0\r\n\r\n");
    });
    auto reply = fetch(fetch_header("s", server.url("/events")));
    ASSERT_TRUE(reply.ok()) << reply.failure();
    auto [header, body] = reply_frame(reply);
    EXPECT_EQ(header["streaming"], true);
    EXPECT_EQ(body, "");
    // Unlike a finished fetch, a parked stream keeps its entry, since net_read finds the open
    // response through it.
    EXPECT_EQ(fetches_->size(), 1u);

    std::string joined;
    // How the bytes split into chunks isn't fixed, so only the joined text is compared. The bound
    // of ten keeps a stream that never ends from looping forever.
    for (int i = 0; i < 10; ++i) {
        auto chunk = read("s");
        ASSERT_TRUE(chunk.ok()) << chunk.failure();
        // An empty chunk marks the end of the stream. The read that gets it also removes the
        // entry, which is why the next read finds the id unknown.
        if (chunk.body.empty()) break;
        joined += chunk.body;
    }
    EXPECT_EQ(joined, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_EQ(read("s").failure(), "unknown or finished request");
    EXPECT_EQ(fetches_->size(), 0u);
}

TEST_F(Fetch, TwoReadsTogetherGetTwoConsecutiveChunks) {
    auto server = http_server(seen_, [](const HttpRequest&, Peer& peer) {
        // The 6 is "one\n" (4 bytes) plus "2\n" (2 bytes). on_head looks for an event stream
        // before it looks at the length, so even this small body is parked and not read whole.
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 6\r\n\r\n");
        for (const char* piece : {"one\n", "2\n"}) {
            // The pause lets the two pieces reach the client separately; written back to back they
            // could arrive as one chunk.
            std::this_thread::sleep_for(100ms);
            peer.write(piece);
        }
    });
    ASSERT_TRUE(fetch(fetch_header("t", server.url("/"))).ok());
    // Which of the two gets the lock first is the run time's choice; each gets the chunk after the other's.
    auto first = start_json("net_read", R"({"id":"t"})");
    // Both reads want the same response slot. The second stays queued on the lock until the first
    // has its chunk, so no chunk is given twice.
    auto second = start_json("net_read", R"({"id":"t"})");
    std::multiset<std::string> chunks{wait(first).body, wait(second).body};
    EXPECT_EQ(chunks, (std::multiset<std::string>{"one\n", "2\n"}));
    EXPECT_EQ(read("t").body, "");
}

// A server that reads the request and then only watches the connection: no answer ever comes.
ScriptServer silent_server(std::shared_ptr<Seen> seen, bool send_stream_head = false) {
    return ScriptServer([seen, send_stream_head](Peer& peer) {
        auto request = peer.read_request();
        if (!request) return;
        seen->add(*request);
        // With neither a length nor chunked framing, the body lasts until the connection closes,
        // so a read of it has nothing to return and waits.
        if (send_stream_head) peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        if (peer.wait_closed(20s)) seen->close();
    });
}

TEST_F(Fetch, ACancelEndsTheWaitAndTheConnection) {
    auto server = silent_server(seen_);
    auto running = start_bytes("net_fetch", ipc::Frame::encode(fetch_header("w", server.url("/")), ""));
    // The cancel below must meet a fetch that is already under way. Sent before the id was
    // registered, it would leave a pre-cancel and test a different path.
    ASSERT_TRUE(seen_->wait_for(1));
    // No head has arrived, so the entry's response slot is empty and the read is answered at once
    // instead of waiting for one.
    EXPECT_EQ(read("w").failure(), "not a streamed response");
    cancel("w");
    EXPECT_EQ(wait(running).failure(), "cancelled");
    EXPECT_TRUE(seen_->wait_closed());
    EXPECT_EQ(fetches_->size(), 0u);
}

TEST_F(Fetch, ACancelEndsAReadOfASilentStream) {
    auto server = silent_server(seen_, true);
    ASSERT_TRUE(fetch(fetch_header("e", server.url("/"))).ok());
    auto waiting = start_json("net_read", R"({"id":"e"})");
    // Shows that the read is still waiting, so that the cancel ends a read in progress and doesn't
    // simply come before it.
    EXPECT_FALSE(waiting->wait(200ms));
    cancel("e");
    EXPECT_EQ(wait(waiting).failure(), "cancelled");
    // The cancelled read resets the parked response, and with that the connection closes.
    EXPECT_TRUE(seen_->wait_closed());
    EXPECT_EQ(read("e").failure(), "unknown or finished request");
}

// The registry's states (absent, running, pre-cancelled) and what each event does to them.
TEST(FetchRegistry, StatesAndEvents) {
    struct Step {
        const char* event;  // "enter", "cancel", "remove" (the entry of the last enter)
        // Compared for "enter" alone, where null means that it must succeed; the other events
        // return nothing to check.
        const char* failure;
        std::size_t entries;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"a cancel first leaves a pre-cancel, which the fetch consumes", {
            {"cancel", nullptr, 1}, {"enter", "cancelled", 0}, {"enter", nullptr, 1}}},
        {"two cancels of an unused id leave nothing", {
            {"cancel", nullptr, 1}, {"cancel", nullptr, 0}, {"enter", nullptr, 1}}},
        {"a second fetch of a running id is refused", {
            {"enter", nullptr, 1}, {"enter", "duplicate request id", 1}}},
        {"a cancel of a running fetch forgets it", {
            {"enter", nullptr, 1}, {"cancel", nullptr, 0}, {"enter", nullptr, 1}}},
        {"a finished fetch's id takes a pre-cancel", {
            {"enter", nullptr, 1}, {"remove", nullptr, 0}, {"cancel", nullptr, 1}}},
        {"an ending fetch never removes a newer fetch of its id", {
            {"enter", nullptr, 1}, {"cancel", nullptr, 0}, {"enter", nullptr, 1}, {"remove-first", nullptr, 1}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net_fetch::NetFetches fetches;
        // Keeps every entry alive after the registry has let it go. remove() compares addresses,
        // so a freed entry whose address went to a newer one would spoil the "remove-first" case.
        std::vector<std::shared_ptr<net_fetch::Pending>> entered;
        for (const auto& step : c.steps) {
            std::string event = step.event;
            if (event == "enter") {
                auto pending = fetches.enter("x");
                EXPECT_EQ(pending ? "" : pending.error(), step.failure ? step.failure : "");
                if (pending) entered.push_back(*pending);
            } else if (event == "cancel") {
                fetches.cancel("x");
            } else if (event == "remove") {
                fetches.remove("x", *entered.back());
            } else {
                // This is "remove-first": it passes the entry that the cancel already took out
                // while the registry holds a newer one under "x". The addresses differ, so nothing
                // is removed and the count stays 1.
                fetches.remove("x", *entered.front());
            }
            EXPECT_EQ(fetches.size(), step.entries) << event;
        }
    }
}

TEST_F(Fetch, BadInputGetsItsTextAndRegistersAndSendsNothing) {
    auto server = http_server(seen_, [](const HttpRequest&, Peer& peer) { peer.respond(200, {}, ""); });
    const std::string url = server.url("/");
    // Takes raw JSON text, for headers with missing or mistyped fields that fetch_header can't
    // build.
    auto header = [&](const char* text) { return ipc::Frame::encode(Value::parse(text), ""); };
    struct Case {
        std::string body;
        // True sends the body as bytes, false sends it as JSON.
        bool raw;
        std::string failure;
    };
    // A frame starts with its header's length in four bytes, lowest first. "\x09" promises 9 bytes
    // where two follow, hence "truncated"; "\x0f" is 15, the exact size of the duplicate-field
    // text; "nope" is as long as the "null" it replaces, so only the parsing fails.
    const Case cases[] = {
        {R"({"a":1})", false, "expected a binary frame"},
        {R"("not base64!")", false, "expected base64"},
        {"[1,300]", false, "expected a byte array"},
        {"\x01\x00", true, "store frame too short"},
        {std::string("\x09\x00\x00\x00{}", 6), true, "store frame truncated"},
        {ipc::Frame::encode(Value(), "").substr(0, 4) + "nope", true, "expected ident at line 1 column 2"},
        {std::string("\x0f\x00\x00\x00", 4) + R"({"id":1,"id":2})", true, "duplicate field `id` at line 1 column 12"},
        {header(R"({"url":"u","method":"GET","headers":[],"redirect":"follow"})"), true, "missing field `id`"},
        {header(R"({"id":"x","url":"u","method":"GET","headers":[]})"), true, "missing field `redirect`"},
        {header(R"({"id":"x","url":1,"method":"GET","headers":[],"redirect":"follow"})"), true,
         "invalid type: integer `1`, expected a string"},
        {header(R"({"id":"x","url":"u","method":"GET","headers":[["a"]],"redirect":"follow"})"), true,
         "invalid length 1, expected a tuple of size 2"},
        {header(R"(["x","ftp://127.0.0.1/","GET",[],"follow"])"), true, "unsupported scheme ftp"},
        {header(R"(["x","/api","GET",[],"follow"])"), true, "relative URL without a base"},
        {header(R"(["x","http://127.0.0.1:99999/","GET",[],"follow"])"), true, "invalid port number"},
        {ipc::Frame::encode(fetch_header("x", url, Value::array(), "follow", "GE T"), ""), true, "invalid HTTP method"},
        {ipc::Frame::encode(fetch_header("x", url, Value::array(), "follow", ""), ""), true, "invalid HTTP method"},
        {ipc::Frame::encode(fetch_header("x", url, Value::parse(R"([["X:Y","v"]])")), ""), true,
         "invalid HTTP header name"},
        {ipc::Frame::encode(fetch_header("x", url, Value::parse(R"([["X Y","v"]])")), ""), true,
         "invalid HTTP header name"},
        {ipc::Frame::encode(fetch_header("x", url, Value::parse(R"([["X","v\r\nInjected: 1"]])")), ""), true,
         "invalid HTTP header value"},
        {ipc::Frame::encode(fetch_header("x", url, Value::parse(R"([["X","a\u0000b"]])")), ""), true,
         "invalid HTTP header value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        auto reply = c.raw ? bytes("net_fetch", c.body) : json("net_fetch", c.body);
        EXPECT_EQ(reply.failure(), c.failure);
        // The rows that fail on URL, method or header had already registered "x", so this also
        // checks that a refused fetch takes its entry out again. The next row would otherwise
        // report a duplicate id.
        EXPECT_EQ(fetches_->size(), 0u);
    }
    // The method and header rows point at this running server, so a count of 0 shows that they
    // were refused before any connection was made.
    EXPECT_EQ(server.accepted(), 0);
}

http::Options trusting_test_ca() {
    http::Options options;
    options.extra_ca_file = services::testing::TestCa::get().file;
    return options;
}

class FetchTls : public services::testing::Calls {
protected:
    // The options have to go in at construction: NetFetches makes its client once, on the first
    // call, and later calls get that same client.
    FetchTls() : Calls(trusting_test_ca()) {}
};

TEST_F(FetchTls, HttpsWithTheTestCaAndRefusalsWithCurlsText) {
    auto https = [](const TlsIdentity& identity) {
        // The identity is captured by reference, so it must outlive the server; that is why
        // unknown is declared before stranger.
        return ScriptServer([&identity](Peer& peer) {
            if (!peer.start_tls(identity)) return;
            if (peer.read_request()) peer.respond(200, {}, "secret");
        });
    };
    auto good = https(services::testing::TestCa::get().local);
    auto reply = frame("net_fetch", fetch_header("t", good.url("/", "https")));
    ASSERT_TRUE(reply.ok()) << reply.failure();
    EXPECT_EQ(reply_frame(reply).second, "secret");

    // This certificate isn't issued by the test CA, so the extra CA file doesn't help it and the
    // client refuses the handshake.
    TlsIdentity unknown;
    auto stranger = https(unknown);
    EXPECT_EQ(frame("net_fetch", fetch_header("u", stranger.url("/", "https"))).failure(),
              "SSL certificate problem: self-signed certificate");
    auto misnamed = https(services::testing::TestCa::get().other_name);
    EXPECT_EQ(frame("net_fetch", fetch_header("m", misnamed.url("/", "https"))).failure(),
              "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
}

}  // namespace
