// commands.cpp — the rows of the agent gateway, between the dispatcher and the Bridge. The page is the caller:
// page ids, call ids, tool lists and results are outside input; the Bridge only compares and stores them, and
// whatever reaches a script is JSON-encoded there.
#include "agent/commands.h"

#include "agent/bridge.h"

namespace agent {
namespace {

using bridge::Bridge;
using common::json::Value;
using ipc::Answer;
using ipc::Call;

Result<std::shared_ptr<Bridge>> gateway(Call& call) {
    auto found = call.app().state<Bridge>();
    if (!found) return common::fail("the agent gateway is not running");
    return found;
}

Result<Answer> agent_page_state(Call& call) {
    auto page_id = TRY(call.arg<std::string>("pageId"));
    auto ready = TRY(call.arg<bool>("tolvoReady"));
    auto on = TRY(call.arg<bool>("switchedOn"));
    auto locked = TRY(call.arg<bool>("locked"));
    TRY(gateway(call))->page_state(page_id, ready, on, locked);
    return ipc::null();
}

// A bad list fails as a whole with the reader's text; the page's earlier list stays. The list is read first, so a
// body that does not parse (a member given twice in a tool) is reported against it.
Result<Answer> agent_tools_changed(Call& call) {
    auto tools = TRY(call.arg<std::vector<mcp::PageTool>>("tools"));
    auto page_id = TRY(call.arg<std::string>("pageId"));
    TRY(gateway(call))->page_tools(page_id, std::move(tools));
    return ipc::null();
}

Result<Answer> agent_tool_result(Call& call) {
    auto call_id = TRY(call.arg<std::string>("callId"));
    auto page_id = TRY(call.arg<std::string>("pageId"));
    auto ok = TRY(call.arg<bool>("ok"));
    auto result = TRY(call.optional<Value>("result"));
    auto error = TRY(call.optional<std::string>("error"));
    auto stale = TRY(call.optional<bool>("stale"));
    bridge::CallOutcome outcome{bridge::CallOutcome::Kind::answered, result.value_or(nullptr), {}};
    if (!ok) {
        outcome.kind = stale.value_or(false) ? bridge::CallOutcome::Kind::stale : bridge::CallOutcome::Kind::failed;
        outcome.value = nullptr;
        outcome.text = error.value_or("");
    }
    TRY(gateway(call))->tool_result(call_id, page_id, std::move(outcome));
    return ipc::null();
}

Result<Answer> agent_banner_ready(Call& call) {
    TRY(gateway(call))->sessions_changed();
    return ipc::null();
}

Result<Answer> agent_disconnect_all(Call& call) {
    TRY(gateway(call))->disconnect(std::nullopt);
    return ipc::null();
}

Result<Answer> agent_ui_disconnect(Call& call) {
    auto id = TRY(call.optional<std::uint64_t>("id"));
    TRY(gateway(call))->disconnect(id);
    return ipc::null();
}

Result<Answer> agent_ui_log_entry(Call& call) {
    auto id = TRY(call.arg<std::uint64_t>("id"));
    return ipc::json(TRY(gateway(call))->log_entry(id));
}

Result<Answer> agent_ui_clear_log(Call& call) {
    TRY(gateway(call))->clear_log();
    return ipc::null();
}

Result<Answer> agent_ui_set_recording(Call& call) {
    auto recording = TRY(call.arg<bool>("recording"));
    TRY(gateway(call))->set_recording(recording);
    return ipc::null();
}

constexpr ipc::Command rows[] = {
    ipc::on_main("agent_page_state", agent_page_state),
    ipc::on_main("agent_tools_changed", agent_tools_changed),
    ipc::on_main("agent_tool_result", agent_tool_result),
    ipc::on_main("agent_banner_ready", agent_banner_ready),
    ipc::on_main("agent_disconnect_all", agent_disconnect_all),
    ipc::on_main("agent_ui_disconnect", agent_ui_disconnect),
    ipc::on_main("agent_ui_log_entry", agent_ui_log_entry),
    ipc::on_main("agent_ui_clear_log", agent_ui_clear_log),
    ipc::on_main("agent_ui_set_recording", agent_ui_set_recording),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace agent
