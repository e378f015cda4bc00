// server.h — the agent socket: "agent.sock" in a folder only the user can enter, one JSON-RPC message a line.
//
// The folder is $HOME/.local/share/<bundle id>, from HOME alone (agent clients start `tolvo-mcp` with a cut-down
// environment, so both programs derive it the same way); mode 0700, the socket 0600. A socket file that answers
// no connection is a leftover of a crashed run and is removed; one that answers belongs to another copy, which
// keeps it, and this copy then runs without a socket.
//
// Per connection: the peer is identified (only the `tolvo-mcp` beside this program, run by this user), a session
// opens, and each line read becomes a request task of its own, so a call waiting for the page never holds up a
// ping. Answers go through one outgoing queue to a writer that ends once the queue is empty and no sender is
// left, then half-closes: a client that stops sending still gets every answer to what it sent. A line is at most
// 64 MiB; a longer one ends the connection with a warning. Invalid UTF-8 ends it silently.
//
// The listener runs on the asynchronous run time and identification on the blocking pool. Each connection, with its
// requests and its writer, is then served on the main loop (platform/main_loop.h), where the page is called and
// answers: a tool call crosses no thread between its line and its answer, and its answer is written in the turn
// of the loop that brought it. Its tasks only wait there, never block; a line longer than 256 KiB is parsed on the
// blocking pool meanwhile, and lines still start their tasks in the order they came. Log lines use the target
// "agent::server".
#pragma once

#include "agent/bridge.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace agent::endpoint {

// $HOME/.local/share/<bundle id>; none when HOME is not set.
std::optional<std::filesystem::path> socket_dir();

}  // namespace agent::endpoint

namespace agent::server {

inline constexpr std::size_t max_line_bytes = 64 * 1024 * 1024;

// Starts listening as a task of the run time and returns at once; a failure is only logged, as
// "agent bridge: not listening: {}". `folder` replaces the socket folder (tests); none uses `socket_dir`.
void start(std::shared_ptr<bridge::Bridge> bridge, std::optional<std::filesystem::path> folder = {});

// The answer to one JSON value read from a connection, or none.
asio::awaitable<std::optional<common::json::Value>> handle(std::shared_ptr<bridge::Bridge> bridge,
                                                           std::uint64_t session, common::json::Value message);

}  // namespace agent::server
