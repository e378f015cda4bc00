// The page's agent commands against a Bridge without a window: outside input that is refused leaves the Bridge as
// it was.
#include "agent/commands.h"
#include "agent/bridge.h"
#include "command_test.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

class AgentCommands : public testing_support::CommandTest {
protected:
    AgentCommands() : CommandTest(commands()) {}
    void SetUp() override {
        CommandTest::SetUp();
        app_.manage(bridge_);
    }
    common::json::Value status() { return bridge_->status(0)["structuredContent"]; }

    std::shared_ptr<bridge::Bridge> bridge_ = std::make_shared<bridge::Bridge>(bridge::Shell{}, home_ / "data");
};

TEST_F(AgentCommands, ABadToolListFailsWholeAndTheOldListStays) {
    EXPECT_EQ(call("agent_page_state", R"({"pageId":"p","tolvoReady":true,"switchedOn":true,"locked":false})"), "null");
    EXPECT_EQ(call("agent_tools_changed", R"({"pageId":"p","native":false,"tools":[{"name":"a","hash":"h"}]})"),
              "null");
    EXPECT_EQ(status()["toolCount"], 1);
    const std::pair<const char*, const char*> bad[] = {
        {R"({"pageId":"p","tools":[{"name":"a","hash":"h"},{"name":"b"}]})",
         R"("invalid args `tools` for command `agent_tools_changed`: missing field `hash`")"},
        {R"({"pageId":"p","tools":[{"name":"a","name":"b","hash":"h"}]})",
         R"("invalid args `tools` for command `agent_tools_changed`: duplicate field `name` at line 1 column 41")"},
        {R"({"pageId":"p","tools":[["a","",{},null,"h",1]]})",
         R"("invalid args `tools` for command `agent_tools_changed`: invalid length 6, expected fewer elements in array")"},
        {R"({"pageId":"p","tools":[7]})",
         R"("invalid args `tools` for command `agent_tools_changed`: invalid type: integer `7`, expected struct PageTool")"},
        {R"({"pageId":"q"})",
         R"("invalid args `tools` for command `agent_tools_changed`: command agent_tools_changed missing required key tools")"},
        {R"({"tools":[]})",
         R"("invalid args `pageId` for command `agent_tools_changed`: command agent_tools_changed missing required key pageId")"},
    };
    for (const auto& [args, text] : bad) EXPECT_EQ(call("agent_tools_changed", args), text) << args;
    EXPECT_EQ(status()["toolCount"], 1);
    EXPECT_EQ(call("agent_tools_changed", R"({"pageId":"p","tools":[["a","",{},null,"h"],["b","",{},null,"h"]]})"),
              "null");
    EXPECT_EQ(status()["toolCount"], 2);
}

TEST_F(AgentCommands, StrayAnswersAndUnknownIdsChangeNothing) {
    EXPECT_EQ(call("agent_tool_result", R"({"callId":"nobody","pageId":"p","ok":false})"), "null");
    EXPECT_EQ(call("agent_tool_result", R"({"callId":"nobody","pageId":"p","ok":true,"result":[1]})"), "null");
    EXPECT_EQ(
        call("agent_tool_result", R"({"callId":"x","pageId":"p"})"),
        R"("invalid args `ok` for command `agent_tool_result`: command agent_tool_result missing required key ok")");
    EXPECT_EQ(call("agent_ui_disconnect", R"({"id":"7"})"),
              R"("invalid args `id` for command `agent_ui_disconnect`: invalid type: string \"7\", expected u64")");
    EXPECT_EQ(call("agent_ui_disconnect", R"({"id":99})"), "null");
    EXPECT_EQ(call("agent_ui_disconnect", "{}"), "null");
    EXPECT_EQ(call("agent_disconnect_all", "{}"), "null");
    EXPECT_EQ(call("agent_banner_ready", "{}"), "null");
    EXPECT_EQ(call("agent_ui_log_entry", R"({"id":12345})"), "null");
    EXPECT_EQ(
        call("agent_page_state", R"({"pageId":"p","tolvoReady":true,"switchedOn":true})"),
        R"("invalid args `locked` for command `agent_page_state`: command agent_page_state missing required key locked")");
    EXPECT_EQ(status()["tolvoLoaded"], false);
}

TEST_F(AgentCommands, RecordingIsSavedAndNoted) {
    EXPECT_EQ(call("agent_ui_set_recording", R"({"recording":true})"), "null");
    EXPECT_EQ(call("agent_ui_set_recording", R"({"recording":true})"), "null");
    EXPECT_TRUE(settings::AgentSettings::load(home_ / "data").record_payloads);
    EXPECT_EQ(call("agent_ui_log_entry", R"({"id":2})"),
              R"({"id":2,"at":)" + std::to_string(bridge_->log_entries()[1].at) +
                  R"(,"kind":"note","status":"info","title":"recording payloads on"})");
    EXPECT_EQ(call("agent_ui_clear_log", "{}"), "null");
    ASSERT_EQ(bridge_->log_entries().size(), 1u);
    EXPECT_EQ(bridge_->log_entries()[0].title, "log cleared");
    EXPECT_EQ(bridge_->log_entries()[0].id, 3u);
}

}  // namespace
}  // namespace agent
