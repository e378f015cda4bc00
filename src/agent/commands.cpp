// commands.cpp — the rows of the agent gateway, between the dispatcher and the Bridge. The page is the caller:
// page ids, call ids, tool lists and results are outside input; the Bridge only compares and stores them, and
// whatever reaches a script is JSON-encoded there. The agent windows' pages are callers too: an approval window
// speaks only for its own session, which its label names; a client id only picks a row of the client table and
// never becomes part of a path or a link.
#include "agent/commands.h"

#include "agent/bridge.h"
#include "agent/clients.h"
#include "agent/export.h"
#include "agent/setup.h"
#include "agent/state.h"
#include "agent/ui.h"
#include "agent/writer.h"

namespace agent {
namespace {

using bridge::Bridge;
using common::json::Value;
using ipc::Answer;
using ipc::Call;

// The Bridge and LastExport, which the gateway's set-up step registers.
template <class T>
Result<std::shared_ptr<T>> managed(Call& call) {
    auto found = call.app().state<T>();
    if (!found) return common::fail("the agent gateway is not running");
    return found;
}

Result<std::shared_ptr<Bridge>> gateway(Call& call) { return managed<Bridge>(call); }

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
    bridge::CallOutcome outcome{bridge::CallOutcome::Kind::answered, std::move(result).value_or(nullptr), {}};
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

// The approval window of session 7 is "agent-pairing-7"; any other window, or another id, is refused.
Result<void> own_request(const Call& call, std::uint64_t id) {
    if (call.invoke().window_label != "agent-pairing-" + std::to_string(id)) {
        return common::fail("not this window's request");
    }
    return {};
}

Result<Answer> agent_ui_pairing_info(Call& call) {
    auto id = TRY(call.arg<std::uint64_t>("id"));
    TRY(own_request(call, id));
    auto info = TRY(gateway(call))->pairing_info(id);
    if (!info) return common::fail("the client is gone");
    return ipc::json(std::move(*info));
}

// A decision for a session that has gone is taken and changes nothing.
Result<Answer> agent_ui_pairing_decide(Call& call) {
    auto id = TRY(call.arg<std::uint64_t>("id"));
    auto decision = TRY(call.arg<std::string>("decision"));
    TRY(own_request(call, id));
    bridge::Decision chosen;
    if (decision == "connection") {
        chosen = bridge::Decision::connection;
    } else if (decision == "always") {
        chosen = bridge::Decision::always;
    } else if (decision == "deny") {
        chosen = bridge::Decision::deny;
    } else {
        return common::fail("unknown decision");
    }
    TRY(gateway(call))->decide(id, chosen);
    return ipc::null();
}

// The path is only compared with the list's entries, as text.
Result<Answer> agent_ui_remove_allowed(Call& call) {
    auto path = TRY(call.arg<std::string>("path"));
    TRY(gateway(call))->remove_allowed(path);
    return ipc::null();
}

// A window that cannot be opened is only logged.
Result<Answer> agent_open_settings(Call& call) {
    ui::open_settings(call.app());
    return ipc::null();
}

Result<Answer> agent_ui_state(Call& call) { return ipc::json_text(agent::agent_ui_state(*TRY(gateway(call)))); }

// The id only picks a row of the client table; an unknown one is refused there.
Result<Answer> agent_ui_add_to_client(Call& call) {
    auto id = TRY(call.arg<std::string>("id"));
    return ipc::json(TRY(agent::agent_ui_add_to_client(id)));
}

// The link is built from the client table and the bridge path alone; the id only picks the row.
Result<Answer> agent_ui_open_client_link(Call& call) {
    auto id = TRY(call.arg<std::string>("id"));
    auto bridge = shim_path();
    if (!bridge) return common::fail("tolvo-mcp not found");
    TRY(clients::bridge_text(*bridge));
    auto link = clients::link(id, *bridge);
    if (!link) return common::fail(id + " has no install link");
    TRY(clients::open_link(*link));
    return ipc::null();
}

// The format is compared with one word and the flag is a boolean; neither reaches the file name otherwise.
Result<Answer> agent_ui_export(Call& call) {
    auto format = TRY(call.arg<std::string>("format"));
    auto redact = TRY(call.arg<bool>("redact"));
    return ipc::json(TRY(agent::agent_ui_export(*TRY(gateway(call)), *TRY(managed<LastExport>(call)), format, redact)));
}

Result<Answer> agent_ui_reveal_export(Call& call) {
    TRY(agent::agent_ui_reveal_export(*TRY(managed<LastExport>(call))));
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
    ipc::on_main("agent_ui_pairing_info", agent_ui_pairing_info),
    ipc::on_main("agent_ui_pairing_decide", agent_ui_pairing_decide),
    ipc::on_main("agent_ui_remove_allowed", agent_ui_remove_allowed),
    ipc::on_main("agent_open_settings", agent_open_settings),
    ipc::on_main("agent_ui_state", agent_ui_state),
    ipc::on_main("agent_ui_add_to_client", agent_ui_add_to_client),
    ipc::on_pool("agent_ui_open_client_link", agent_ui_open_client_link),
    ipc::on_pool("agent_ui_export", agent_ui_export),
    ipc::on_main("agent_ui_reveal_export", agent_ui_reveal_export),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace agent
