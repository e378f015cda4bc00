// bridge.h — the agent gateway's shared state: sessions, the page's tools, pending tool calls, settings, the log.
//
// Exactly one Bridge exists; `agent::init` registers it as managed state and hands it to the socket server. It is
// reached from socket tasks, from page commands (some inline on the main thread) and from the agent windows.
//
// One mutex guards everything but the session counter. It is held only for short, non-blocking steps, never
// while a request waits for approval, for the page or for a time-out, and never across a call into another
// operation (it is not re-entrant). Wake-ups and script evaluations in window "main" are posted, never run inline
// under the lock: an inline command holds the lock on the main thread, so the main thread must never be waited on.
//
// Sessions: ids from 1 upwards, never reused in a run. A session's approval is a watched value whose only writer
// is the session; a request waiting for approval learns when the session closes. A delivered tool call waits in a
// one-shot slot; dropping the slot (a reload, the time-out) ends the wait without an answer.
#pragma once

#include "agent/mcp.h"
#include "agent/peer.h"
#include "agent/settings.h"
#include "agent/texts.h"
#include "agent/traffic.h"
#include "agent/wait.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent::bridge {

using Value = common::json::Value;

enum class Approval { pending, connection, listed, denied };
const char* approval_text(Approval approval);
inline bool approved(Approval a) { return a == Approval::connection || a == Approval::listed; }

// The user's answer to an approval request; none when the request went unanswered.
enum class Decision { none, connection, always, deny };

// The gate's answer: the session's approval, or one of "GONE", "STARTING", "DISABLED".
using Gate = std::variant<Approval, std::string>;

// The page's answer to a delivered call. `not_delivered`: there was no window "main" to deliver it to.
struct CallOutcome {
    enum class Kind { answered, failed, stale, not_delivered } kind;
    Value value;       // answered
    std::string text;  // failed, stale
};

struct Page {
    std::string page_id;
    std::vector<mcp::PageTool> tools;
    bool tolvo_ready = false, switched_on = false, locked = true;
};

enum class Access { starting, off, on };

// What the gateway asks of the window shell. Each hands its work to the main thread and returns at once; any may be
// empty (then nothing is shown).
struct Shell {
    // Evaluates the script in window "main"; `delivered` (may be empty) learns whether that window existed.
    std::function<void(std::string script, std::function<void(bool)> delivered)> eval_main;
    // Runs `body` in window "main" as a function of one text parameter, `request`; `delivered` as for eval_main.
    // Called on the main thread, the call starts at once (it still returns before the page answers).
    std::function<void(std::string body, std::string request, std::function<void(bool)> delivered)> call_main;
    std::function<void()> bring_to_front;
    // The approval window of a session, opened for its client; closing it reports Decision::none to `decide`.
    std::function<void(std::uint64_t session, const peer::ClientIdentity& client)> open_pairing;
    std::function<void(std::uint64_t session)> close_pairing;
    std::function<void(std::string body)> notify;
    // The texts of the interface language; empty: English.
    std::function<ui::Text()> text;
    std::function<void(bool on)> keep_rendering;
};

struct Timing {
    std::chrono::milliseconds page_wait = std::chrono::seconds(45);
    std::chrono::milliseconds call_timeout = std::chrono::seconds(300);
    std::chrono::milliseconds list_changed_delay = std::chrono::milliseconds(250);
    std::chrono::milliseconds page_poll = std::chrono::milliseconds(250);
    std::chrono::milliseconds approval_wait = std::chrono::seconds(120);
};

// Decides a pending session's request in place of the approval window, for tests that do not look at windows.
// Without one (the product) the user is asked in the session's approval window.
using Approver = std::function<Decision(const peer::ClientIdentity&)>;

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    Bridge(Shell shell, std::filesystem::path folder, Timing timing = {}, Approver approver = {});

    struct Opened {
        std::uint64_t id;
        std::shared_ptr<wait::Signal> disconnect;
    };
    Opened open_session(peer::ClientIdentity client, wait::Outbox::Sender outbound);
    void set_client_info(std::uint64_t id, std::optional<std::string> info);
    void close_session(std::uint64_t id);
    void disconnect(std::optional<std::uint64_t> id);
    void sessions_changed();
    Value sessions_json();
    Value status(std::uint64_t id);

    // Approval: the gate of every tools/list and tools/call, the user's answer, and what the approval window shows.
    asio::awaitable<Gate> ensure_approved(std::uint64_t id);
    void decide(std::uint64_t id, Decision decision);
    // {"id","client","clientInfo","listable","pending"}; none when the session has gone.
    std::optional<Value> pairing_info(std::uint64_t id);
    // Takes the program at exactly that path off the allow list; its listed sessions are pending again.
    void remove_allowed(const std::string& path);

    // The page's reports and the relay of tool calls.
    void page_state(const std::string& page_id, bool tolvo_ready, bool switched_on, bool locked);
    void page_tools(const std::string& page_id, std::vector<mcp::PageTool> tools);
    Value tools_list(std::uint64_t id, bool approved);
    void schedule_list_changed();
    void tool_result(const std::string& call_id, const std::string& page_id, CallOutcome outcome);
    // The tools/call pipeline for a page tool; none when the session has gone.
    asio::awaitable<std::optional<Value>> call(std::uint64_t id, std::string name, Value args);

    void set_recording(bool recording);
    Value log_entry(std::uint64_t id);
    void clear_log();

    // The gateway's part of the settings window's state, and the traffic export's text: each built under the lock
    // in one step, so it shows one moment of the gateway.
    // A JSON object's compact text: enabled, recording, tolvo, sessions, allowed, log, stats.
    std::string ui_state();
    std::string export_log(bool ndjson, bool redact);

    // For tests and the agent windows: a copy of what the log holds.
    std::vector<traffic::LogEntry> log_entries();
    std::size_t pending_calls();

private:
    struct Session {
        peer::ClientIdentity client;
        std::optional<std::string> client_info;
        std::shared_ptr<wait::Watched<Approval>> approval;
        std::uint64_t connected_at = 0;
        std::uint64_t calls = 0;
        std::optional<mcp::Binding> binding;
        std::optional<std::string> listed_digest, notified_digest;
        wait::Outbox::Sender outbound;
        std::shared_ptr<wait::Signal> disconnect;
        bool asking = false;

        Session() = default;
        Session(Session&&) = default;
        Session& operator=(Session&&) = default;
        // The session is the approval's only writer: waiters learn that it has gone.
        ~Session() {
            if (approval) approval->writer_gone();
        }
    };
    struct PendingCall {
        std::string page_id;
        wait::Slot<CallOutcome>::Sender reply;
    };

    Access access_locked() const;
    Value sessions_locked() const;
    bool switch_page_locked(const std::string& page_id);
    bool revoke_connection_approvals_locked();
    std::string digest_locked(bool approved) const;
    void note_locked(const std::string& title);
    void list_changed_pass();
    ui::Text texts() const;
    void notify(const std::string& body) const;

    const Shell shell_;
    const std::filesystem::path folder_;
    const Timing timing_;
    const Approver approver_;

    std::mutex lock_;
    settings::AgentSettings settings_;
    traffic::CallLog log_;
    std::optional<Page> page_;
    std::map<std::string, PendingCall> pending_;
    std::map<std::uint64_t, Session> sessions_;
    bool list_changed_scheduled_ = false;
    bool agents_shown_ = false;
    std::atomic<std::uint64_t> next_session_{1};
};

// A short code for a failure text: its JSON "error" member when that is 0 to 32 of A-Z and "_", else "FAILED".
std::string error_code(const std::string& text);

}  // namespace agent::bridge
