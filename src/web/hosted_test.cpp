/*
 * Tests the table of pending hosted requests and what surrounds it: the check of app host names,
 * the reader of an answer's header, the delivery of an answer or a time-out, the routing of a
 * request by its URI, and the command that carries a page's answer. A test adds a responder to the
 * table and gets an id; an answer naming that id removes the entry and calls the responder, which
 * records the response in a Deliveries. The count of deliveries together with pending_count tells
 * a request answered once from one still waiting. Responders point back at their Deliveries, so it
 * must outlive any request still pending on it.
 */
#include "web/hosted.h"

#include "command_test.h"
#include "common/base64.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "tree_snapshot.h"
#include "web/commands.h"
#include "web/web_root.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {
using common::json::Value;
using platform::Response;

// Every response a responder was given, so a test can tell one delivery from two.
struct Deliveries {
    // Guards got, since a responder can run on a timer's thread while the test thread reads. Tests
    // index got directly only after count or wait has shown that the delivery happened.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Response> got;

    // The responder captures this, so the object must stay at its address until the request is
    // answered. A table that is destroyed answers what is still pending, which is why the tests
    // declare the Deliveries first and the table after it.
    platform::Responder responder() {
        return platform::Responder([this](Response r) {
            std::lock_guard guard(lock);
            got.push_back(std::move(r));
            // Notifying under the lock keeps the condition variable alive for the call: a waiter
            // cannot return from wait, and so cannot destroy this object, before the guard lets
            // go.
            changed.notify_all();
        });
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
    // Returns true once at least n responses are there, including those that came before the call,
    // and false when the limit passes first. Since more than n also passes, a test for exactly one
    // delivery must check count as well.
    bool wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return got.size() >= n; });
    }
};

// Callers pass only text that is valid JSON, even in the cases about bad headers, so a parse
// failure here means a wrong literal in the test.
Value parsed(const char* text) { return common::json::parse(text).value(); }

TEST(HostedHost, OnlyTheAppFormAsReceived) {
    // The longest first part here, 0123456789abc, has 13 characters and passes; abcdefghijklmn in
    // the next list has 14 and is refused. Together they pin the length limit of that part.
    for (const char* host : {"app-abc-def", "app-a-b", "app-0123456789abc-x", "app-1-2z9"}) {
        EXPECT_TRUE(hosted::is_app_host(host)) << host;
    }
    // Refused are a missing, empty or third part, and any character besides lower-case letters and
    // digits. Upper case is not folded: the host must already be in its lower-case form.
    for (const char* host :
         {"app-abc", "app-abc-def-ghi", "app--x", "app-x-", "app-abcdefghijklmn-x", "app-a_b-c", "App-abc-def",
          "app-ABC-def", "app-abc-dEf", "other", "", "app-", "xapp-abc-def", "app-abc-d.f", "tolvo-relay"}) {
        EXPECT_FALSE(hosted::is_app_host(host)) << host;
    }
}

TEST(HostedHeader, ReadsTheObjectAndArrayForms) {
    struct Good {
        const char* json;
        std::uint64_t id;
        std::uint16_t status;
        platform::Headers headers;
    };
    // The array form goes by position: id, status, then headers, which may be left out in both
    // forms. 18446744073709551615 and 65535 are the largest values that 64 and 16 bits hold.
    // Status 99 is read without complaint because the reader checks only the type; hosted::answer
    // checks the range. An unknown key such as extra is ignored.
    const Good good[] = {
        {R"({"id": 3, "status": 200})", 3, 200, {}},
        {R"({"id": 3, "status": 200, "headers": {"Content-Type": "text/html"}})",
         3,
         200,
         {{"Content-Type", "text/html"}}},
        {"[3, 200]", 3, 200, {}},
        {"[3, 200, {}]", 3, 200, {}},
        {R"([18446744073709551615, 65535, {"a": "1", "B": "2"}])",
         18446744073709551615u,
         65535,
         {{"a", "1"}, {"B", "2"}}},
        {R"({"id": 3, "status": 99})", 3, 99, {}},
        {R"({"id": 3, "status": 204, "extra": true})", 3, 204, {}},
    };
    for (const auto& c : good) {
        auto header = hosted::read_header(parsed(c.json));
        ASSERT_TRUE(header) << c.json << ": " << header.error();
        EXPECT_EQ(header->id, c.id) << c.json;
        EXPECT_EQ(header->status, c.status) << c.json;
        EXPECT_EQ(header->headers, c.headers) << c.json;
    }
    // The error texts are compared whole, so a change of wording fails here. 70000 does not fit 16
    // bits and is refused by the reader itself. Headers may be absent but not null, and 3.0 is not
    // accepted as the integer 3.
    const std::pair<const char*, const char*> bad[] = {
        {"[3]", "invalid length 1, expected struct HostedResponseHeader with 3 elements"},
        {"[3, 200, {}, 0]", "invalid length 4, expected fewer elements in array"},
        {R"({"id": 3, "status": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"id": -1, "status": 200})", "invalid value: integer `-1`, expected u64"},
        {R"({"id": 3, "status": 200, "headers": null})", "invalid type: null, expected a map"},
        {R"({"id": 3, "status": 200, "headers": {"Cache-Control": 5}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"status": 200})", "missing field `id`"},
        {R"({"id": 3})", "missing field `status`"},
        {R"({"id": 3.0, "status": 200})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"id": "3", "status": 200})", "invalid type: string \"3\", expected u64"},
        {"null", "invalid type: null, expected struct HostedResponseHeader"},
        {"true", "invalid type: boolean `true`, expected struct HostedResponseHeader"},
        {"\"x\"", "invalid type: string \"x\", expected struct HostedResponseHeader"},
        {"7", "invalid type: integer `7`, expected struct HostedResponseHeader"},
    };
    for (const auto& [json, error] : bad) {
        auto header = hosted::read_header(parsed(json));
        ASSERT_FALSE(header) << json;
        EXPECT_EQ(header.error(), error) << json;
    }
    // A repeated key never reaches the reader: the frame's JSON reader refuses it.
    EXPECT_EQ(common::json::parse(R"({"id": 3, "id": 4, "status": 200})").error(),
              "duplicate field `id` at line 1 column 14");
}

TEST(HostedAnswer, ChecksEveryFieldBeforeAnswering) {
    struct Case {
        platform::Headers headers;
        std::uint16_t status;
        const char* error;  // nullptr: answered
    };
    // The status rows pin the range at both ends: 99 and 1000 are refused, 100 and 999 are
    // answered. In header values CR, LF, NUL and DEL are refused, while a tab and bytes above 0x7F
    // pass. One bad header refuses the whole answer, even after a good one. The NUL case gives its
    // length, since a plain literal would end at the NUL.
    const Case cases[] = {
        {{}, 99, "invalid status code"},
        {{}, 1000, "invalid status code"},
        {{{"bad name", "x"}}, 200, "invalid HTTP header name"},
        {{{"", "x"}}, 200, "invalid HTTP header name"},
        {{{"x-ok", "a"}, {"x-bad", "a\r\nSet-Cookie: b"}}, 200, "failed to parse header value"},
        {{{"x-bad", "a\nb"}}, 200, "failed to parse header value"},
        {{{"x-bad", std::string("a\0b", 3)}}, 200, "failed to parse header value"},
        {{{"x-bad", "a\x7f"}}, 200, "failed to parse header value"},
        // Dropped before they are checked.
        {{{"Content-Length", "a\r\nb"}}, 200, nullptr},
        {{{"x-tab", "a\tb"}, {"x-utf8", "caf\xc3\xa9"}}, 100, nullptr},
        {{}, 999, nullptr},
    };
    for (const auto& c : cases) {
        Deliveries d;  // outlives the table, whose responders it receives
        hosted::HostedRequests requests;
        auto id = requests.add(d.responder());
        // The checks come before the entry is taken from the table. A refused answer therefore
        // uses nothing up, and the same id can still be answered or time out.
        auto done = hosted::answer(requests, {id, c.status, c.headers}, "body");
        if (c.error) {
            ASSERT_FALSE(done) << c.status;
            EXPECT_EQ(done.error(), c.error);
            EXPECT_EQ(requests.pending_count(), 1u) << "a refused answer leaves the request pending";
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(d.count(), 1u);
            EXPECT_EQ(d.got[0].status, c.status);
        }
    }
}

TEST(HostedAnswer, LowerCasesNamesDropsFramingHeadersAndAddsRepeats) {
    Deliveries d;
    hosted::HostedRequests requests;
    auto id = requests.add(d.responder());
    // Six headers go in and three come out. The three framing names are dropped whatever their
    // letter case, and the two cookies stay separate entries in their order, because Set-Cookie
    // lines cannot be joined into one.
    ASSERT_TRUE(hosted::answer(requests,
                               {id,
                                200,
                                {{"Content-Type", "text/html"},
                                 {"Content-Length", "999"},
                                 {"Transfer-Encoding", "chunked"},
                                 {"content-encoding", "gzip"},
                                 {"Set-Cookie", "a=1"},
                                 {"set-cookie", "b=2"}}},
                               "<p>x</p>"));
    ASSERT_EQ(d.count(), 1u);
    const platform::Headers expected = {{"content-type", "text/html"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
    EXPECT_EQ(d.got[0].headers, expected);
    EXPECT_EQ(d.got[0].body, "<p>x</p>");
    // The id is gone now: a second answer, or one for an id never handed out, succeeds and changes nothing.
    EXPECT_TRUE(hosted::answer(requests, {id, 500, {}}, ""));
    EXPECT_TRUE(hosted::answer(requests, {77, 200, {}}, ""));
    EXPECT_EQ(d.count(), 1u);
}

TEST(HostedRequests, IdsCountFromOneAndAreNeverReused) {
    Deliveries d;
    hosted::HostedRequests requests;
    EXPECT_EQ(requests.add(d.responder()), 1u);
    EXPECT_EQ(requests.add(d.responder()), 2u);
    // respond tells whether the id was still pending: true here, false for the second try below.
    // Answering 1 does not free its number, so the next add gives 3 and a late answer to 1 cannot
    // reach a newer request. Requests 2 and 3 are what remains at the end.
    EXPECT_TRUE(hosted::respond(requests, 1, hosted::plain(200, "")));
    EXPECT_EQ(requests.add(d.responder()), 3u);
    EXPECT_FALSE(hosted::respond(requests, 1, hosted::plain(200, "")));
    EXPECT_EQ(requests.pending_count(), 2u);
}

// The page's answer and the time-out race for every request; exactly one reaches the responder, whichever wins.
TEST(HostedRequests, AnswerAndTimeOutDeliverExactlyOnce) {
    {
        auto requests = std::make_shared<hosted::HostedRequests>(std::chrono::milliseconds(1));
        testing_support::LogCapture log({"tolvo_desktop_lib::hosted"});
        Deliveries d;
        auto id = requests->add(d.responder());
        ASSERT_TRUE(hosted::answer(*requests, {id, 200, {}}, "page"));
        // The timer starts only after the answer, so the id is already gone when its 1 ms has
        // passed. The sleep of 100 ms leaves it ample time to deliver or log something wrongly.
        hosted::start_timeout(requests, id, "tolvoapp://app-a-b/answered");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(d.count(), 1u);
        EXPECT_EQ(d.got[0].body, "page");
        EXPECT_EQ(log.text(), "") << "no warning for a request the page answered";
    }
    {
        auto requests = std::make_shared<hosted::HostedRequests>(std::chrono::milliseconds(1));
        testing_support::LogCapture log({"tolvo_desktop_lib::hosted"});
        Deliveries d;
        auto id = requests->add(d.responder());
        hosted::start_timeout(requests, id, "tolvoapp://app-a-b/late");
        // Waiting for the time-out's delivery first fixes the order: the page's answer below is
        // certain to find the id gone.
        ASSERT_TRUE(d.wait(1));
        EXPECT_TRUE(hosted::answer(*requests, {id, 200, {}}, "late"));  // resolves, changes nothing
        ASSERT_EQ(d.count(), 1u);
        EXPECT_EQ(d.got[0].status, 504);
        EXPECT_EQ(d.got[0].body, "Tolvo did not answer");
        EXPECT_EQ(d.got[0].header("Content-Type"), "text/plain; charset=utf-8");
        // The line follows the delivery, on the timer's thread.
        for (int i = 0; i < 200 && log.text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above polls for up to 200 times 10 ms, 2 seconds. Comparing the whole log also
        // catches any extra line written by then.
        EXPECT_EQ(log.text(),
                  "[tolvo_desktop_lib::hosted] [warning] hosted app request timed out: tolvoapp://app-a-b/late\n");
    }
    // Both at once, many times over, from two threads.
    auto requests = std::make_shared<hosted::HostedRequests>(std::chrono::milliseconds(0));
    constexpr int rounds = 500;
    // Held by pointer because a growing vector would have to move its elements, which a mutex does
    // not allow, and because each responder keeps the address of its Deliveries.
    std::vector<std::unique_ptr<Deliveries>> all;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < rounds; ++i) {
        all.push_back(std::make_unique<Deliveries>());
        ids.push_back(requests->add(all.back()->responder()));
    }
    // With a limit of zero each timer is due as soon as it starts, so the answers from this thread
    // and the time-outs started below meet on the same ids. The answer must succeed whichever side
    // wins. The list of ids is complete before the thread starts and is only read from then on, so
    // it needs no lock.
    std::thread page([&] {
        for (auto id : ids) EXPECT_TRUE(hosted::answer(*requests, {id, 200, {}}, ""));
    });
    for (auto id : ids) hosted::start_timeout(requests, id, "tolvoapp://app-a-b/race");
    page.join();
    for (auto& d : all) {
        ASSERT_TRUE(d->wait(1));
    }
    // By now each request has one delivery. The pause lets a second one from a slow timer arrive,
    // which the exact count below would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& d : all) EXPECT_EQ(d->count(), 1u);
    EXPECT_EQ(requests->pending_count(), 0u);
}

// Calls hosted::handle on an app without windows, so a well-formed request to an app host gets no
// further than the 503. Each test first manages the state that its own route needs.
class HostedHandle : public ::testing::Test {
protected:
    Response get(const std::string& uri, const std::string& method = "GET") {
        Deliveries d;
        hosted::handle(app_, {method, uri, {}, {}}, d.responder());
        // The answer may come from another thread, so it is waited for. If none comes, an empty
        // Response is returned and the caller's checks fail on it instead of indexing an empty
        // vector.
        EXPECT_TRUE(d.wait(1)) << uri;
        EXPECT_EQ(d.count(), 1u) << uri;
        return d.got.empty() ? Response{} : d.got[0];
    }
    testing_support::TempFolder temp_{"tolvo-hosted"};
    platform::App app_{testing_support::app_context()};  // no windows: no main web view
};

TEST_F(HostedHandle, RefusesInOrderWithoutAMainWebView) {
    app_.manage(std::make_shared<hosted::HostedRequests>());
    struct Case {
        const char* uri;
        const char* method;
        int status;
        const char* body;
    };
    // The rows show the order of the checks: host, then method, then the main web view. A POST to
    // a bad host gets 404 and not 405, and a POST to a good host gets 405 although there is no
    // window either. The last row shows that a port and a query do not disturb the host check and
    // that HEAD is allowed like GET.
    const Case cases[] = {
        {"tolvoapp://app-abc/index.html", "GET", 404, "unknown app origin"},
        {"tolvoapp://App-abc-def/index.html", "GET", 404, "unknown app origin"},
        {"tolvoapp:app-abc-def", "GET", 404, "unknown app origin"},
        {"tolvoapp://app-abc/index.html", "POST", 404, "unknown app origin"},
        {"tolvoapp://app-abc-def/index.html", "POST", 405, "method not allowed"},
        {"tolvoapp://app-abc-def/index.html", "GET", 503, "Tolvo is not running"},
        {"tolvoapp://app-abc-def:8080/index.html?x=1", "HEAD", 503, "Tolvo is not running"},
    };
    for (const auto& c : cases) {
        auto r = get(c.uri, c.method);
        EXPECT_EQ(r.status, c.status) << c.uri << " " << c.method;
        EXPECT_EQ(r.body, c.body) << c.uri << " " << c.method;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // Even the 503, the last refusal, must leave no entry behind, or a request already answered
    // would still count as waiting.
    EXPECT_EQ(app_.state<hosted::HostedRequests>()->pending_count(), 0u);
}

TEST_F(HostedHandle, TheRelayHostInAnyCaseGoesToTheRelayPages) {
    testing_support::put(temp_ / "foreign-frame.html", "<p>relay</p>");
    // The build's folder is the temporary folder, so the page written above is the one served. No
    // HostedRequests is managed: the relay host is served from the active build and never enters
    // the table. Its name matches in any letter case, unlike an app host.
    app_.manage(std::make_shared<web_root::ActiveWeb>(ota::Build{temp_.path(), "1", 1, ota::BuildSource::Bundled}));
    for (const char* uri : {"tolvoapp://tolvo-relay/foreign-frame.html", "tolvoapp://TOLVO-Relay/foreign-frame.html"}) {
        auto r = get(uri);
        EXPECT_EQ(r.status, 200) << uri;
        EXPECT_EQ(r.body, "<p>relay</p>");
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    }
    EXPECT_EQ(get("tolvoapp://tolvo-relay/foreign-frame.html", "POST").body, "method not allowed");
}

class HostedRespond : public testing_support::CommandTest {
protected:
    // Members are initialised before the constructor's body runs, so requests_ is set when it is
    // handed to the app. The tests and the command then share one table.
    HostedRespond() : CommandTest(web::commands()) { app_.manage(requests_); }

    // Sends a frame as raw bytes, as the page does; the command's answer body.
    std::string send(std::string bytes, bool raw = true) {
        auto answer = std::make_shared<testing_support::Answer>();
        auto invoke = testing_support::json_invoke("hosted_respond", std::move(bytes));
        // Marks the body as a binary frame, or as JSON text when raw is false. The answer's body
        // is JSON too: null on success, a quoted string on failure.
        invoke.bytes_body = raw;
        EXPECT_TRUE(ipc::dispatch(web::commands(), app_, std::move(invoke), testing_support::recorder(answer)));
        EXPECT_TRUE(answer->wait());
        return answer->body;
    }
    // The header passes through the JSON parser, so frames with broken JSON cannot be built here;
    // the malformed cases spell out their bytes.
    std::string frame(const std::string& header, std::string_view body = "") {
        return ipc::Frame::encode(parsed(header.c_str()), body);
    }

    std::shared_ptr<hosted::HostedRequests> requests_ = std::make_shared<hosted::HostedRequests>();
};

TEST_F(HostedRespond, AnswersTheNamedRequestWithTheFrameBody) {
    Deliveries first, second;
    auto one = requests_->add(first.responder());
    auto two = requests_->add(second.responder());
    // Out of order: the second request first.
    EXPECT_EQ(send(frame(R"({"id":)" + std::to_string(two) + R"(,"status":201,"headers":{"X-Two":"2"}})", "two")),
              "null");
    // The body holds a NUL and is given with its length of 4, which shows that it travels by size
    // and is not cut at the NUL.
    EXPECT_EQ(send(frame("[" + std::to_string(one) + ",200]", std::string("o\0ne", 4))), "null");
    ASSERT_EQ(first.count(), 1u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(first.got[0].body, std::string("o\0ne", 4));
    EXPECT_EQ(second.got[0].status, 201);
    EXPECT_EQ(second.got[0].header("x-two"), "2");
    EXPECT_EQ(second.got[0].body, "two");
    // A late answer resolves null.
    EXPECT_EQ(send(frame(R"({"id":1,"status":200})")), "null");
    // The base64 form of the http page.
    Deliveries third;
    auto three = requests_->add(third.responder());
    // Here the frame is base64 inside a JSON string, hence the added quotes and raw set to false.
    EXPECT_EQ(send("\"" + common::base64::encode(frame("[" + std::to_string(three) + ",204]")) + "\"", false), "null");
    EXPECT_EQ(third.count(), 1u);
}

TEST_F(HostedRespond, AMalformedAnswerIsRefusedAndLeavesTheRequestPending) {
    // Dies before the fixture's table does, so the request must not be left pending when the test
    // ends.
    Deliveries d;
    auto id = std::to_string(requests_->add(d.responder()));
    // A frame starts with the length of its header in four bytes, lowest first. The first case has
    // only three of them, the second announces 9 bytes but carries the 8 of {"id":1}, and the
    // third has its 2 bytes but they are not JSON. From the fourth on the frame is sound, and its
    // header or the values in it are refused.
    const std::pair<std::string, const char*> cases[] = {
        {std::string("\x02\x00\x00", 3), "\"store frame too short\""},
        {std::string("\x09\x00\x00\x00{\"id\":1}", 12), "\"store frame truncated\""},
        {std::string("\x02\x00\x00\x00{]", 6), "\"key must be a string at line 1 column 2\""},
        {frame("[" + id + "]"), "\"invalid length 1, expected struct HostedResponseHeader with 3 elements\""},
        {frame(R"({"id":)" + id + R"(,"status":99})"), "\"invalid status code\""},
        {frame(R"({"id":)" + id + R"(,"status":200,"headers":{"x":"a\r\nb"}})"), "\"failed to parse header value\""},
        {frame(R"({"id":)" + id + R"(,"status":200,"headers":{"a b":"x"}})"), "\"invalid HTTP header name\""},
    };
    for (const auto& [bytes, error] : cases) {
        auto body = send(bytes);
        EXPECT_EQ(body, error);
    }
    // A body sent as JSON must be a string of base64: the object is refused for its type, the
    // string below for its content.
    EXPECT_EQ(send("{\"id\":1}", false), "\"expected a binary frame\"");
    EXPECT_EQ(send("\"!!\"", false), "\"expected base64\"");
    EXPECT_EQ(d.count(), 0u);
    EXPECT_EQ(requests_->pending_count(), 1u);
    requests_->take(std::stoull(id));  // answered "no answer" now, while `d` still lives
}

}  // namespace
