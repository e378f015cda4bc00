/*
 * Drives dispatch with a small table of commands on the main thread, the pool and the run time,
 * and checks what reaches a recording resolver. The fixture's run() sends one invoke and returns
 * its recorder: a main-thread answer is already there, while pool and run-time answers need wait()
 * first. The cases cover name matching, argument decoding, frames in both directions, escaped
 * exceptions and recovery after malformed input.
 */
#include "ipc/dispatch.h"

#include "ipc_calls.h"

#include <gtest/gtest.h>

namespace {
using testing_support::Answer;
using testing_support::json_invoke;
using testing_support::recorder;

// Reads n before label, so when both are bad the failure names n.
Result<ipc::Answer> echo_u64(ipc::Call& call) {
    auto n = TRY(call.arg<std::uint64_t>("n"));
    auto label = TRY(call.optional<std::string>("label"));
    return ipc::json({{"n", n}, {"label", label.value_or("none")}});
}

Result<ipc::Answer> pool_frame(ipc::Call& call) {
    auto frame = TRY(call.frame());
    return ipc::frame(frame.header, std::string(frame.body()) + "!");
}

Result<ipc::Answer> pool_throws(ipc::Call&) { throw std::runtime_error("the pool task died"); }

asio::awaitable<void> io_frame(std::shared_ptr<ipc::Call> call) {
    auto frame = call->frame();
    if (!frame) co_return call->answer(std::move(frame).failure());
    call->answer(ipc::frame(frame->header, std::string(frame->body()) + "?"));
}

asio::awaitable<void> io_throws(std::shared_ptr<ipc::Call>) {
    throw std::runtime_error("the coroutine died");
    // Never reached, but a co_return makes this function a coroutine. Without it the throw would
    // leave the plain call inside dispatch instead of arriving at the completion handler.
    co_return;
}

// Names must be 8 to 25 bytes long or dispatch refuses them before the search; "io_frame" sits
// exactly on the lower limit.
constexpr ipc::Command table[] = {
    ipc::on_main("echo_u64_cmd", echo_u64),   ipc::on_pool("pool_frame", pool_frame),
    ipc::on_pool("pool_throws", pool_throws), ipc::on_io("io_frame", io_frame),
    ipc::on_io("io_throws", io_throws),
};

class Dispatch : public ::testing::Test {
protected:
    std::shared_ptr<Answer> run(platform::Invoke invoke) {
        auto answer = std::make_shared<Answer>();
        // handled_ holds the result of the latest run only, so a test checks it before the next
        // one.
        handled_ = ipc::dispatch(table, app_, std::move(invoke), recorder(answer));
        return answer;
    }
    platform::App app_{platform::Context{}};
    bool handled_ = false;
};

TEST_F(Dispatch, UnknownNamesAreNotHandled) {
    // The first three names have a permitted length (11, 12 and 13 bytes) and fail on the
    // comparison, by a missing letter, a capital and a trailing space. The last two, 5 and 29
    // bytes, are turned away by length alone.
    for (const char* name :
         {"echo_u64_cm", "Echo_u64_cmd", "echo_u64_cmd ", "short", "a_name_that_is_far_too_long_x"}) {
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
    // A null body means that only the start of the failure text is checked, since the rest is the
    // decoder's wording. 18446744073709551615 is the largest 64-bit unsigned value and must come
    // back with no digit lost.
    const Case cases[] = {
        {R"({"n":7})", 200, R"({"n":7,"label":"none"})"},
        {R"({"n":7,"label":null,"other":1})", 200, R"({"n":7,"label":"none"})"},
        {R"({"label":"x","n":18446744073709551615})", 200, R"({"n":18446744073709551615,"label":"x"})"},
        {R"({})", 400, R"("invalid args `n` for command `echo_u64_cmd`: command echo_u64_cmd missing required key n")"},
        {R"([])", 400, R"("invalid args `n` for command `echo_u64_cmd`: command echo_u64_cmd missing required key n")"},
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
            // Among the rows without a body only the last mentions label; its n of 7 decodes, so
            // the failure has to name label.
            auto key = std::string(c.args).find("label") != std::string::npos ? "label" : "n";
            EXPECT_EQ(answer->body.rfind("\"invalid args `" + std::string(key) + "` for command `echo_u64_cmd`: ", 0),
                      0u)
                << answer->body;
        }
    }
    // With bytes_body set, the lookup fails before any parsing, whatever the body holds.
    auto bytes = json_invoke("echo_u64_cmd", "\x01");
    bytes.bytes_body = true;
    EXPECT_EQ(
        run(std::move(bytes))->body,
        R"("invalid args `n` for command `echo_u64_cmd`: command echo_u64_cmd expected a value for key n but the IPC call used a bytes payload")");
}

TEST_F(Dispatch, PoolAndRunTimeCommandsAnswerOnceAfterDispatchReturns) {
    for (auto [name, mark] : {std::pair{"pool_frame", "!"}, std::pair{"io_frame", "?"}}) {
        auto request = json_invoke(name, "");
        request.bytes_body = true;
        // The command sends the header back and adds its mark to the body, so "ab" returns as
        // "ab!" from the pool and "ab?" from the run time.
        request.body = ipc::Frame::encode({{"op", "x"}}, "ab");
        auto answer = run(std::move(request));
        EXPECT_TRUE(handled_);
        ASSERT_TRUE(answer->wait()) << name;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->type, "application/octet-stream");
        EXPECT_EQ(answer->body, ipc::Frame::encode({{"op", "x"}}, std::string("ab") + mark));
        EXPECT_EQ(answer->content_length, std::to_string(answer->body.size()));

        // Without bytes_body the same commands must refuse the payload, and the failure text
        // arrives as a JSON string, hence the quotes.
        auto bad = run(json_invoke(name, "{}"));
        ASSERT_TRUE(bad->wait());
        EXPECT_EQ(bad->body, "\"expected a binary frame\"");
    }
    // The two exceptions take different ways to the same result: run_guarded catches the pool one,
    // and the co_spawn handler receives the coroutine's.
    for (auto [name, text] :
         {std::pair{"pool_throws", "the pool task died"}, std::pair{"io_throws", "the coroutine died"}}) {
        auto died = run(json_invoke(name, "{}"));
        ASSERT_TRUE(died->wait());
        EXPECT_EQ(died->count, 1);
        EXPECT_EQ(died->status, 400);
        EXPECT_EQ(died->body, "\"" + std::string(text) + "\"");
    }
}

TEST_F(Dispatch, AThousandMalformedFramesLeaveItAnswering) {
    for (int i = 0; i < 1000; ++i) {
        auto request = json_invoke("pool_frame", "");
        request.bytes_body = true;
        // Lengths run from 0 to 6 bytes, so an empty body is among the frames that must be
        // refused.
        request.body = std::string(static_cast<std::size_t>(i % 7), '\xff');
        auto answer = run(std::move(request));
        ASSERT_TRUE(answer->wait());
        ASSERT_EQ(answer->status, 400);
    }
    auto request = json_invoke("pool_frame", "");
    request.bytes_body = true;
    // A null header with an empty body is still a well-formed frame, so a 200 here shows that the
    // pool goes on serving after the failures.
    request.body = ipc::Frame::encode(nullptr, "");
    auto answer = run(std::move(request));
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->status, 200);
}

}  // namespace
