#include "bridge/pending.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bridge {
namespace {

TEST(PendingRequests, RecordsOnlyClientRequestsUnderTheirIdAsJson) {
    struct Case {
        const char* line;
        const char* key;  // nullptr: not recorded
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "1"},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"("7")"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null"},
        {R"({"id": {"b": [1, 2]}, "method": "x"})", R"({"b":[1,2]})"},
        {R"({"id":1.5,"method":"x"})", "1.5"},
        {R"({"id":"a\"b","method":"x"})", R"("a\"b")"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"method":5})", nullptr},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", nullptr},
        {R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])", nullptr},
        {R"({"id":5,"method":"ping"}{"id":6,"method":"ping"})", nullptr},
        {"{", nullptr},
        {"not json", nullptr},
    };
    for (const Case& c : cases) {
        PendingRequests pending;
        pending.client_line(c.line);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(pending.size(), c.key ? 1u : 0u);
        if (c.key) {
            EXPECT_TRUE(pending.contains(c.key));
        }
    }
}

TEST(PendingRequests, OnlyAResponseWithTheSameIdSettlesARequest) {
    PendingRequests pending;
    pending.client_line(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
    pending.client_line(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
    pending.client_line(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    pending.gateway_line(R"({"jsonrpc":"2.0","id":7,"result":{}})");            // the number, not the string
    pending.gateway_line(R"({"jsonrpc":"2.0","id":8,"method":"roots/list"})");  // the gateway's own request
    pending.gateway_line(R"([{"jsonrpc":"2.0","id":9,"result":{}}])");          // a batch is not looked into
    EXPECT_EQ(pending.size(), 3u);
    pending.gateway_line(R"({"jsonrpc":"2.0","id":9,"error":{"code":-1,"message":"x"}})");
    pending.gateway_line(R"({"result":{},"id":"7"})");
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.contains("8"));
}

TEST(PendingRequests, LinkLossAnswersEveryEntryOnceAndEmptiesTheTable) {
    PendingRequests pending;
    pending.client_line(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    pending.client_line(R"({"jsonrpc":"2.0","id":"c","method":"ping"})");
    pending.client_line(R"({"jsonrpc":"2.0","id":"c","method":"tools/call"})");  // replaces the ping
    std::vector<std::string> answers = pending.fail_all(LinkLoss::gateway_ended);
    std::sort(answers.begin(), answers.end());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0],
              R"({"error":{"code":-32603,"message":"Tolvo Desktop: Tolvo ended the connection before the answer )"
              R"(arrived. The call may or may not have run; check the current state before retrying."},"id":"c",)"
              R"("jsonrpc":"2.0"})");
    EXPECT_EQ(
        answers[1],
        R"({"error":{"code":-32603,"message":"Tolvo Desktop: Tolvo ended the connection."},"id":3,"jsonrpc":"2.0"})");
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_TRUE(pending.fail_all(LinkLoss::gateway_ended).empty());
}

TEST(LinkLossAnswer, FourMessagesByMethodAndReason) {
    auto message = [](const char* method, LinkLoss why) {
        std::string line = link_loss_answer("1", method, why);
        const std::string head = R"({"error":{"code":-32603,"message":")";
        const std::string tail = R"("},"id":1,"jsonrpc":"2.0"})";
        EXPECT_EQ(line.substr(0, head.size()), head);
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        return line.substr(head.size(), line.size() - head.size() - tail.size());
    };
    EXPECT_EQ(message("tools/call", LinkLoss::gateway_ended),
              "Tolvo Desktop: Tolvo ended the connection before the answer arrived. The call may or may not have "
              "run; check the current state before retrying.");
    EXPECT_EQ(message("tools/list", LinkLoss::gateway_ended), "Tolvo Desktop: Tolvo ended the connection.");
    EXPECT_EQ(message("tools/call", LinkLoss::write_failed),
              "Tolvo Desktop: lost the connection to Tolvo before the answer arrived. The call may or may not have "
              "run; check the current state before retrying.");
    EXPECT_EQ(message("Tools/Call", LinkLoss::write_failed), "Tolvo Desktop: lost the connection to Tolvo.");
    // A key that does not read back as JSON answers with a null id.
    EXPECT_EQ(link_loss_answer("{", "ping", LinkLoss::write_failed),
              R"({"error":{"code":-32603,"message":"Tolvo Desktop: lost the connection to Tolvo."},"id":null,)"
              R"("jsonrpc":"2.0"})");
}

TEST(IsBlank, UnicodeWhiteSpaceOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {" \t\x0b\x0c\r", true},
        {"\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9", true},
        {"\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80 ", true},
        {"\xe2\x80\x8b", false},  // zero-width space is not White_Space
        {"\xef\xbb\xbf", false},  // nor is a byte-order mark
        {" x ", false},
        {"{}", false},
    };
    for (const auto& [line, blank] : cases) EXPECT_EQ(is_blank(line), blank) << line;
}

}  // namespace
}  // namespace bridge
