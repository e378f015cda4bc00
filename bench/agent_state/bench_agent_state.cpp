// bench_agent_state.cpp — `agent_ui_state` as the Agent Access window asks for it once a second, against a floor.
//
// Set-up (untimed): a Bridge with one approved session whose 1,000 calls fill the traffic log (payload recording
// on, arguments and results of about 2 KB each), relayed to a fake page that answers on the run time as the real
// page does through agent_tool_result; and a fixture HOME holding the seven configuration files the client
// overview reads (Goose, Claude Desktop, Cursor, VS Code, LM Studio, Codex, Gemini), each with a few servers.
//
// Timed: the command's whole work, `agent::agent_ui_state`, which writes the JSON text the dispatcher answers with,
// against the floor: the compact text of a prebuilt value equal to that answer, and reading the seven files whole
// in a plain loop. Rounds alternate the two sides after a warm-up. Prints p50 and p99 of both and their ratio at
// p50. Goal: at most 1.5 times the floor at p50; p99 matters too, since the command runs on the main thread.
#include "agent/bridge.h"
#include "agent/clients.h"
#include "agent/peer.h"
#include "agent/server.h"
#include "agent/state.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/runtime.h"
#include "temp_folder.h"
#include "tree_snapshot.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agent::bridge::Bridge;
using agent::bridge::CallOutcome;
using common::json::Value;
using Clock = std::chrono::steady_clock;

std::string payload(int i) {
    std::string text = "entry " + std::to_string(i) + ": ";
    while (text.size() < 2000) text += "the quick brown fox jumps over the lazy dog ";
    return text;
}

void write_client_files(const fs::path& home) {
    using testing_support::put;
    std::string servers =
        R"("filesystem":{"command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/home"]},)"
        R"("github":{"command":"docker","args":["run","-i","--rm","ghcr.io/github/github-mcp-server"],)"
        R"("env":{"GITHUB_TOKEN":"x"}},"tolvo-desktop":{"command":"/opt/tolvo/bin/tolvo-mcp","args":[]})";
    put(home / ".config/Claude/claude_desktop_config.json", "{\"mcpServers\":{" + servers + "},\"theme\":\"dark\"}");
    put(home / ".cursor/mcp.json", "{\"mcpServers\":{" + servers + "}}");
    put(home / ".config/Code/User/mcp.json", "{\"servers\":{" + servers + "},\"inputs\":[]}");
    put(home / ".lmstudio/mcp.json", "{\"mcpServers\":{" + servers + "}}");
    put(home / ".gemini/settings.json", "{\"theme\":\"GitHub\",\"mcpServers\":{" + servers + "}}");
    put(home / ".codex/config.toml",
        "# Codex\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n[mcp_servers.filesystem]\ncommand = \"npx\"\n"
        "args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/home\"]\n\n[mcp_servers.github]\n"
        "command = \"docker\"\nargs = [\"run\", \"-i\", \"--rm\"]\nenv = { GITHUB_TOKEN = \"x\" }\n\n"
        "[mcp_servers.tolvo-desktop]\ncommand = \"/opt/tolvo/bin/tolvo-mcp\"\nargs = []\n");
    std::string goose = "GOOSE_PROVIDER: openai\nGOOSE_MODEL: gpt-4o\nextensions:\n";
    for (const char* name : {"developer", "memory", "computercontroller", "tolvo-desktop"}) {
        goose +=
            std::string("  ") + name + ":\n    enabled: true\n    type: stdio\n    name: " + name +
            "\n    cmd: /opt/tolvo/bin/tolvo-mcp\n    args: []\n    envs: {}\n    env_keys: []\n    timeout: 300\n";
    }
    put(home / ".config/goose/config.yaml", goose);
}

std::shared_ptr<Bridge> full_bridge(const fs::path& data) {
    auto holder = std::make_shared<std::weak_ptr<Bridge>>();
    agent::bridge::Shell shell;
    shell.call_main = [holder](std::string, std::string text, std::function<void(bool)>) {
        auto request = common::json::parse(text).value();
        asio::post(platform::runtime::io(), [holder, request] {
            Value result = Value::object();
            result["echo"] = request["args"]["text"];
            if (auto bridge = holder->lock()) {
                bridge->tool_result(request["callId"], request["pageId"],
                                    CallOutcome{CallOutcome::Kind::answered, result, {}});
            }
        });
    };
    auto bridge = std::make_shared<Bridge>(
        shell, data, agent::bridge::Timing{},
        [](const agent::peer::ClientIdentity&) { return agent::bridge::Decision::connection; });
    *holder = bridge;
    bridge->set_recording(true);
    bridge->page_state("page", true, true, false);
    bridge->page_tools("page", common::json::decode<std::vector<agent::mcp::PageTool>>(
                                   common::json::parse(R"([{"name":"echo","hash":"h"}])").value())
                                   .value());
    agent::peer::ClientIdentity client;
    client.pid = 1;
    client.path = "/usr/bin/claude";
    client.name = "claude";
    auto outbox = agent::wait::Outbox::make();
    auto id = bridge->open_session(client, outbox->sender()).id;
    auto send = [&](const std::string& line) {
        return asio::co_spawn(asio::make_strand(platform::runtime::io()),
                              agent::server::handle(bridge, id, common::json::parse(line).value()), asio::use_future)
            .get();
    };
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    for (int i = 0; i < 1000; ++i) {
        Value args = Value::object();
        args["text"] = payload(i);
        Value line = Value::object();
        line["jsonrpc"] = "2.0";
        line["id"] = i + 2;
        line["method"] = "tools/call";
        line["params"] = Value::object();
        line["params"]["name"] = "echo";
        line["params"]["arguments"] = args;
        send(common::json::dump(line));
    }
    return bridge;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 300;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    spdlog::set_level(spdlog::level::warn);
    testing_support::TempFolder temp("tolvo-bench-state");
    setenv("HOME", temp.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("CODEX_HOME");
    write_client_files(temp.path());
    auto bridge = full_bridge(temp / "data");

    Value answer = common::json::parse(agent::agent_ui_state(*bridge)).value();
    if (answer["log"].size() != 1000 || answer["clients"].size() != 8) {
        fmt::print(stderr, "set-up failed: {} log entries, {} clients\n", answer["log"].size(),
                   answer["clients"].size());
        return 1;
    }
    std::size_t configured = 0;
    for (const auto& client : answer["clients"]) configured += client.contains("configured");
    const fs::path files[] = {
        temp / ".config/goose/config.yaml", temp / ".config/Claude/claude_desktop_config.json",
        temp / ".cursor/mcp.json",          temp / ".config/Code/User/mcp.json",
        temp / ".lmstudio/mcp.json",        temp / ".codex/config.toml",
        temp / ".gemini/settings.json",
    };

    std::size_t sink = 0;
    auto state_side = [&] {
        auto start = Clock::now();
        sink += agent::agent_ui_state(*bridge).size();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    auto floor_side = [&] {
        auto start = Clock::now();
        sink += common::json::dump(answer).size();
        for (const auto& file : files) sink += common::read_file(file)->size();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int i = 0; i < 20; ++i) state_side(), floor_side();
    std::vector<double> state, floor;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2) {
            state.push_back(state_side());
            floor.push_back(floor_side());
        } else {
            floor.push_back(floor_side());
            state.push_back(state_side());
        }
    }
    // Where the time goes: the Bridge's snapshot, the client overview and the answer's text, each alone.
    auto shim = agent::shim_path();
    auto time = [&](auto&& work) {
        std::vector<double> runs;
        for (int i = 0; i < std::max(rounds / 3, 10); ++i) {
            auto start = Clock::now();
            work();
            runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return percentile(runs, 0.5);
    };
    double snapshot = time([&] { sink += bridge->ui_state().size(); });
    double overview = time([&] { sink += agent::clients::overview(*shim).size(); });
    double text = time([&] { sink += common::json::dump(answer).size(); });

    double s50 = percentile(state, 0.5), f50 = percentile(floor, 0.5);
    fmt::print("agent_ui_state: {} log entries, {} client entries ({} read from files), answer {} bytes\n",
               answer["log"].size(), answer["clients"].size(), configured, common::json::dump(answer).size());
    fmt::print("{} rounds of each side (sink {})\n", rounds, sink % 10);
    fmt::print("state  p50 {:8.1f} us   p99 {:8.1f} us\n", s50, percentile(state, 0.99));
    fmt::print("floor  p50 {:8.1f} us   p99 {:8.1f} us\n", f50, percentile(floor, 0.99));
    fmt::print("ratio at p50: {:.2f} (goal: at most 1.5)\n", s50 / f50);
    fmt::print("p50 alone: Bridge snapshot {:.1f} us, client overview {:.1f} us, answer text {:.1f} us\n", snapshot,
               overview, text);
    return 0;
}
