// traffic.h — the gateway's in-memory traffic log: tool calls and protocol events, the newest 1,000 entries.
//
// Entry ids count from 1 and are never reused, also not after clearing. A call is appended when it starts
// (status "running") and completed once by `finish_call`; whether its payloads are recorded is decided when it
// starts. Statistics per tool and per client keep counting calls whose entries were dropped by the limit. Payload
// members are clipped to 50,000 characters. Nothing goes to disk.
//
// No lock of its own: every operation runs under the Bridge's lock.
#pragma once

#include "common/json.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace agent::traffic {

using Value = common::json::Value;

enum class Kind : std::uint8_t { call, tools_list, list_changed, session, note };
enum class Status : std::uint8_t { running, ok, error, info };

struct LogEntry {
    std::uint64_t id = 0;
    std::uint64_t at = 0;
    Kind kind = Kind::note;
    Status status = Status::info;
    std::string title;
    std::optional<std::uint64_t> session_id;
    std::optional<std::string> client;
    std::optional<std::string> tool;
    std::optional<Value> args;
    std::optional<Value> result;
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> bytes;
    bool payload_omitted = false;
    std::optional<Value> detail;

    static LogEntry event(Kind kind, std::string title, std::optional<Value> detail = {});
    LogEntry& with_client(std::uint64_t session, std::string name);

    Value json() const;
    Value summary() const;
    LogEntry redacted() const;
    // The summary's compact JSON text, appended to `out`.
    void write_summary(std::string& out) const;
};

// How a call ended. A tool error's message is recorded only with payloads; a gateway failure's always.
struct Outcome {
    enum class Kind { ok, tool_error, gateway_failure } kind;
    Value result;  // ok
    std::string message, code;

    static Outcome ok(Value result) { return {Kind::ok, std::move(result), {}, {}}; }
    static Outcome tool_error(std::string message, std::string code) {
        return {Kind::tool_error, nullptr, std::move(message), std::move(code)};
    }
    static Outcome gateway_failure(std::string message, std::string code) {
        return {Kind::gateway_failure, nullptr, std::move(message), std::move(code)};
    }
};

class CallLog {
public:
    static constexpr std::size_t capacity = 1000;
    static constexpr std::size_t duration_window = 500;

    explicit CallLog(std::uint64_t now) : since_(now) {}

    std::uint64_t add(LogEntry entry, std::uint64_t now);
    std::uint64_t start_call(std::uint64_t session_id, const std::string& client, const std::string& tool,
                             const Value& args, bool record_payloads, std::uint64_t now);
    void finish_call(std::uint64_t id, const Outcome& outcome, std::uint64_t bytes, std::uint64_t now);
    void clear(std::uint64_t now);

    Value stats() const;
    const LogEntry* find(std::uint64_t id) const;
    const std::deque<LogEntry>& entries() const { return entries_; }

private:
    struct ToolStats {
        std::deque<std::uint64_t> window;
        std::uint64_t calls = 0, errors = 0, total_ms = 0, max_ms = 0, total_bytes = 0, last = 0;
    };
    struct ClientStats {
        std::uint64_t calls = 0, errors = 0, total_ms = 0, last = 0;
    };
    struct Totals {
        std::uint64_t calls = 0, errors = 0, tools_lists = 0, list_changed = 0;
    };

    std::deque<LogEntry> entries_;
    std::map<std::string, ToolStats> tools_;
    std::map<std::string, ClientStats> clients_;
    std::uint64_t next_id_ = 0;
    Totals totals_;
    std::uint64_t since_;
};

std::string clip_text(const std::string& text);
Value clip(const Value& value);
// "2026-12-18T00:32:28.123Z"
std::string iso_time(std::uint64_t ms);
// Milliseconds since 1970 from the system clock, 0 before 1970.
std::uint64_t now_ms();

}  // namespace agent::traffic
