/*
 * Runs small commands through the real dispatcher and checks the answers that a recording resolver
 * collects. The fixture's run sends one invoke, stores the dispatcher's return value in handled_
 * and hands back the shared Answer. Sync answers can be read at once, but those of coroutines need
 * a wait first. The cases cover name matching, argument errors, frames in both directions and
 * exceptions.
 */
#include "app/dispatch.h"

#include "app/test_support.h"

#include <gtest/gtest.h>

namespace {
using test_support::Answer;
using test_support::json_invoke;
using test_support::recorder;

// Takes one required and one optional argument and returns at the first failure, so a bad n is
// reported before label is looked at.
void echo_u64(dispatch::Call& call) {
    auto n = call.arg<std::uint64_t>("n");
    if (!n) return call.fail(n.error());
    auto label = call.optional<std::string>("label");
    if (!label) return call.fail(label.error());
    call.json({{"n", *n}, {"label", label->value_or("none")}});
}

// Sends the request's header back with "!" added to the body, which shows that both parts survived
// decoding and encoding.
asio::awaitable<void> later(std::shared_ptr<dispatch::Call> call) {
    auto frame = call->frame();
    if (!frame) co_return call->fail(frame.error());
    call->frame(frame->header, std::string(frame->body()) + "!");
    co_return;
}

// The co_return after the throw is unreachable but makes this a coroutine. The exception is
// therefore raised while it runs and reaches the completion handler, not the caller of dispatch.
asio::awaitable<void> throws(std::shared_ptr<dispatch::Call>) {
    throw std::runtime_error("the pool task died");
    co_return;
}

// The async rows fill the sync slot with nullptr, since the function pointers are set by position.
const dispatch::Command table[] = {
    {"echo_u64_cmd", dispatch::Runs::sync, echo_u64},
    {"later_frame", dispatch::Runs::async, nullptr, later},
    {"throws_async", dispatch::Runs::async, nullptr, throws},
};

class Dispatch : public ::testing::Test {
protected:
    std::shared_ptr<Answer> run(platform::Invoke invoke) {
        auto answer = std::make_shared<Answer>();
        handled_ = dispatch::dispatch(table, app_, std::move(invoke), recorder(answer));
        return answer;
    }
    platform::App app_{app::context::generate()};
    bool handled_ = false;
};

TEST_F(Dispatch, UnknownNamesAreNotHandled) {
    // The first three names differ from a real one by a missing letter, a capital and a trailing
    // space, and pass the length check, so the table comparison refuses them. The last two have 5
    // and 29 bytes and fail on length alone.
    for (const char* name : {"echo_u64_cm", "Echo_u64_cmd", "echo_u64_cmd ", "short", "a_name_that_is_far_too_long_x"}) {
        auto answer = run(json_invoke(name, "{}"));
        EXPECT_FALSE(handled_) << name;
        // Nothing answered it: only the fallback of the dropped resolver arrived.
        EXPECT_EQ(answer->count, 1) << name;
        EXPECT_EQ(answer->body, "no answer") << name;
    }
}

TEST_F(Dispatch, ArgumentsByKeyWithTheInvalidArgsTexts) {
    struct Case {
        const char* args;
        int status;
        const char* body;
    };
    // A null body means that only the start of the error text is compared, because the rest comes
    // from the JSON decoder. 18446744073709551615 is the largest 64-bit unsigned value and must
    // come back digit for digit, which a detour through a double would not allow.
    const Case cases[] = {
        {R"({"n":7})", 200, R"({"n":7,"label":"none"})"},
        {R"({"n":7,"label":null,"other":1})", 200, R"({"n":7,"label":"none"})"},
        {R"({"label":"x","n":18446744073709551615})", 200, R"({"n":18446744073709551615,"label":"x"})"},
        {R"({})", 400,
         R"("invalid args `n` for command `echo_u64_cmd`: command echo_u64_cmd missing required key n")"},
        {R"([])", 400,
         R"("invalid args `n` for command `echo_u64_cmd`: command echo_u64_cmd missing required key n")"},
        {R"({"n":"7"})", 400, nullptr},
        {R"({"n":-1})", 400, nullptr},
        {R"({"n":1.0})", 400, nullptr},
        {R"({"n":7,"label":5})", 400, nullptr},
    };
    for (const auto& c : cases) {
        auto answer = run(json_invoke("echo_u64_cmd", c.args));
        EXPECT_TRUE(handled_);
        EXPECT_EQ(answer->count, 1) << c.args;
        EXPECT_EQ(answer->status, c.status) << c.args << " " << answer->body;
        if (c.body) {
            EXPECT_EQ(answer->body, c.body) << c.args;
        } else {
            // In the rows without a full text, n is the faulty argument unless label is present,
            // so the expected key can be read off the input.
            auto key = std::string(c.args).find("label") != std::string::npos ? "label" : "n";
            EXPECT_EQ(answer->body.rfind("\"invalid args `" + std::string(key) + "` for command `echo_u64_cmd`: ", 0), 0u)
                << answer->body;
        }
    }
    // The payload kind is checked before any parsing, so the answer speaks of a bytes payload and
    // not of broken JSON.
    auto bytes = json_invoke("echo_u64_cmd", "\x01");
    bytes.bytes_body = true;
    EXPECT_EQ(run(std::move(bytes))->body,
              R"("invalid args `n` for command `echo_u64_cmd`: command echo_u64_cmd expected a value for key n but the IPC call used a bytes payload")");
}

TEST_F(Dispatch, AsyncCommandsAnswerAfterDispatchReturns) {
    auto request = json_invoke("later_frame", "");
    request.bytes_body = true;
    request.body = store::Frame::encode({{"op", "x"}}, "ab");
    auto answer = run(std::move(request));
    EXPECT_TRUE(handled_);
    // The coroutine runs on the run time's io context, so the fields of the answer may be read
    // only after this wait.
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->type, "application/octet-stream");
    EXPECT_EQ(answer->body, store::Frame::encode({{"op", "x"}}, "ab!"));
    EXPECT_EQ(answer->content_length, std::to_string(answer->body.size()));

    // The same command with a JSON payload fails in frame(), and the coroutine answers with that
    // error itself.
    auto bad = run(json_invoke("later_frame", "{}"));
    ASSERT_TRUE(bad->wait());
    EXPECT_EQ(bad->body, "\"expected a binary frame\"");

    auto died = run(json_invoke("throws_async", "{}"));
    ASSERT_TRUE(died->wait());
    EXPECT_EQ(died->status, 400);
    EXPECT_EQ(died->body, "\"the pool task died\"");
}

TEST_F(Dispatch, AThousandMalformedFramesLeaveItAnswering) {
    for (int i = 0; i < 1000; ++i) {
        auto request = json_invoke("later_frame", "");
        request.bytes_body = true;
        // The lengths run from 0 to 6 bytes, so the empty body is among the malformed ones.
        request.body = std::string(static_cast<std::size_t>(i % 7), '\xff');
        auto answer = run(std::move(request));
        ASSERT_TRUE(answer->wait());
        ASSERT_EQ(answer->status, 400);
    }
    auto request = json_invoke("later_frame", "");
    request.bytes_body = true;
    // A null header with an empty body is still a well-formed frame, so this last request must
    // succeed after the thousand failures.
    request.body = store::Frame::encode(nullptr, "");
    auto answer = run(std::move(request));
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->status, 200);
}

}  // namespace
