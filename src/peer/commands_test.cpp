/*
 * Sends whole frames through the page command and compares the raw answer. No node can be bound
 * here, since the binder fails each time, so what is tested is how the command finds the op and
 * passes the dispatcher's replies and failures on.
 */
#include "peer/commands.h"

#include "command_test.h"
#include "ipc/frame.h"
#include "peer/dispatch.h"
#include "platform/runtime.h"

namespace zelk {
namespace {

class ZelkCallTest : public testing_support::CommandTest {
protected:
    ZelkCallTest() : CommandTest(commands()) {
        // The binder's fixed failure text shows that a bind with a well-sized key got past the key
        // check.
        app_.manage(std::make_shared<dispatch::Dispatcher>(
            platform::runtime::io().get_executor(), [](BindRequest, Done<std::shared_ptr<Node>> done) {
                done(common::fail("Could not bind the Zelk endpoint: test"));
            }));
    }

    // The answer to a zelk_call whose body is `bytes`.
    std::string frame_call(std::string bytes) {
        auto answer = std::make_shared<testing_support::Answer>();
        auto invoke = testing_support::json_invoke("zelk_call", std::move(bytes));
        // The body is a binary frame, not JSON text, and has to be marked as such.
        invoke.bytes_body = true;
        EXPECT_TRUE(ipc::dispatch(commands(), app_, std::move(invoke), testing_support::recorder(answer)));
        EXPECT_TRUE(answer->wait());
        return answer->body;
    }
};

TEST_F(ZelkCallTest, TheOpComesFromTheFrameHeader) {
    using common::json::parse;
    // Failures come back as JSON strings, with their quotes; the successful "status" comes back as
    // a frame.
    const std::pair<std::string, std::string> cases[] = {
        {ipc::Frame::encode(*parse(R"({"id":"i1"})"), ""), R"("missing op")"},
        {ipc::Frame::encode(*parse(R"({"op":5})"), ""), R"("missing op")"},
        {ipc::Frame::encode(*parse(R"(["bind"])"), ""), R"("missing op")"},
        {ipc::Frame::encode(*parse(R"({"op":"Bind"})"), ""), R"("unknown Zelk op Bind")"},
        {ipc::Frame::encode(*parse(R"({"op":"bind"})"), "short"), R"("Zelk secret key must be 32 bytes, got 5")"},
        {ipc::Frame::encode(*parse(R"({"op":"bind"})"), std::string(32, 'k')),
         R"("Could not bind the Zelk endpoint: test")"},
        {ipc::Frame::encode(*parse(R"({"op":"status"})"), ""), ipc::Frame::encode(*parse(R"({"bound":false})"), "")},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(frame_call(body), expected) << body;
    // The prefix announces 255 header bytes and none follow.
    EXPECT_NE(frame_call(std::string("\xff\0\0\0", 4)), "") << "a broken frame is refused with its frame text";
}

}  // namespace
}  // namespace zelk
