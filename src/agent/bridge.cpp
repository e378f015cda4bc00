/*
 * Connects agent clients to the tools that Tolvo's page offers and decides which client may use
 * them. A session is opened, approved by the user or by the saved list, and bound to the tools
 * that tools_list showed it; call then checks that binding, sends the request to the page and
 * waits for tool_result to bring the answer. Reports from the page can end approvals, drop waiting
 * calls and lead to list-changed notices. Sessions, page, settings, pending calls and log share
 * lock_: functions named _locked need the caller to hold it, and no coroutine holds it across a
 * co_await.
 */
#include "agent/bridge.h"

#include "common/log.h"
#include "platform/runtime.h"

#include <sys/random.h>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>

namespace agent::bridge {
namespace {

using traffic::Kind;
using traffic::LogEntry;
using traffic::now_ms;

std::shared_ptr<spdlog::logger> log() { return logging::target("agent::bridge"); }

// The name goes into digest_locked, so two access states with the same tool signature still give
// different digests.
const char* access_name(Access access) {
    switch (access) {
        case Access::starting: return "Starting";
        case Access::off: return "Off";
        case Access::on: return "On";
    }
    return "Starting";
}

// A random UUID of version 4 in its usual text form. The id is the key of pending_ and the page
// hands it back with its answer.
std::string new_call_id() {
    unsigned char b[16];
    std::size_t got = 0;
    // getrandom may fill only part of the buffer or fail when a signal interrupts it, so the loop
    // asks for the rest until all 16 bytes are there.
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
    // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the closing zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The first 80 characters (Unicode scalar values, not bytes).
std::string first_chars(const std::string& text, std::size_t count) {
    // Counts UTF-8 lead bytes, since continuation bytes have the form 10xxxxxx, and cuts just
    // before the lead byte that would be one too many. With count 2, the four bytes of "aéb" reach
    // the "b" at index 3 with two characters seen, so the result is "aé" and no character is
    // split.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
    }
    return text;
}

// The JSON text stands in the script as a literal. The leading test makes the script do nothing on
// a page that has not defined the hook yet.
std::string clients_script(const Value& list) {
    return "window.__tolvoDesktopAgentClients && window.__tolvoDesktopAgentClients(" + common::json::dump(list) + ");";
}

// A tool call reaches the page's hook as the JSON text of its request. The body never changes, so the web process
// compiles it once; a script with the request written into it would be new source, compiled anew, on every call.
constexpr std::string_view call_body =
    "const agent = window.__tolvoDesktopAgent; if (agent) agent.call(JSON.parse(request));";

// Copies the page's id and tools, so the view stays usable after the page changes.
std::optional<mcp::PageView> view_of(const std::optional<Page>& page) {
    if (!page) return std::nullopt;
    return mcp::PageView{page->page_id, page->tools};
}

const char* const stale_action = "call tools/list again, then retry only if the call still makes sense";

// The client's result and the log's outcome of a call that reached the page, from the page's answer: none when
// the slot was dropped (a reload) or the time-out passed (`ended` false).
struct Concluded {
    Value result;
    // Only a placeholder: call declares a Concluded first and assigns it in whichever branch runs.
    traffic::Outcome outcome = traffic::Outcome::ok(nullptr);
};

// `answer` and `ended` together tell the cases apart: no answer and not ended is a time-out, no
// answer but ended is a dropped slot, and an answer counts even if `ended` is false. Both cases
// without an answer warn that the call may have taken effect, because the request had already been
// handed over.
Concluded conclude(std::optional<CallOutcome> answer, bool ended, std::chrono::milliseconds timeout) {
    if (!answer && !ended) {
        // Whole seconds, rounded down: 1500 ms is reported as 1 s.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        std::string message = "Tolvo did not answer within " + std::to_string(seconds) +
                              " s. The call may still complete; check the current state before retrying.";
        return {mcp::error_result(message), traffic::Outcome::gateway_failure(message, "TIMEOUT")};
    }
    if (!answer) {
        std::string message =
            "Tolvo was reloaded while the call ran. It may or may not have completed; check the current state "
            "before retrying.";
        return {mcp::error_result(message), traffic::Outcome::gateway_failure(message, "UNKNOWN_OUTCOME")};
    }
    switch (answer->kind) {
        case CallOutcome::Kind::not_delivered: {
            std::string message = "Tolvo's window is not available; the call did not run.";
            return {mcp::error_result(message), traffic::Outcome::gateway_failure(message, "NOT_DELIVERED")};
        }
        // The page itself turned the call down as out of date; the client gets the same code and
        // advice as when call finds the binding outdated before sending.
        case CallOutcome::Kind::stale:
            return {mcp::refusal("STATE_CHANGED", answer->text, stale_action),
                    traffic::Outcome::gateway_failure(answer->text, "STATE_CHANGED")};
        case CallOutcome::Kind::failed:
            return {mcp::error_result(answer->text),
                    traffic::Outcome::tool_error(answer->text, error_code(answer->text))};
        case CallOutcome::Kind::answered: break;
    }
    // An answered call can still be a tool error: the converted result says so in isError, and the
    // log then records a tool error while the client gets the result unchanged.
    Value result = mcp::call_result(answer->value);
    auto is_error = result.find("isError");
    if (is_error != result.end() && *is_error == true) {
        // The text is taken before the result is moved from; the other order would log an emptied
        // value.
        std::string text = common::json::dump(result);
        return {std::move(result), traffic::Outcome::tool_error(text, error_code(text))};
    }
    return {result, traffic::Outcome::ok(result)};
}

}  // namespace

// These words are the approval values in the JSON of sessions_json and status, so a new wording
// changes what their readers see.
const char* approval_text(Approval approval) {
    switch (approval) {
        case Approval::pending: return "pending";
        case Approval::connection: return "connection";
        case Approval::listed: return "listed";
        case Approval::denied: return "denied";
    }
    return "pending";
}

// Picks a short code for the log out of an error text that is a JSON object with a string "error".
// {"error":"LOCKED"} gives LOCKED; plain prose, a code with digits such as "E42", or one longer
// than 32 characters gives FAILED.
std::string error_code(const std::string& text) {
    auto parsed = common::json::parse(text);
    if (parsed && parsed->is_object()) {
        auto found = parsed->find("error");
        if (found != parsed->end() && found->is_string()) {
            const auto& code = found->get_ref<const std::string&>();
            bool shaped = code.size() <= 32 && std::all_of(code.begin(), code.end(),
                                                           [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
            if (shaped) return code;
        }
    }
    return "FAILED";
}

// The settings load from the member folder_, as the parameter has been moved from by then. Members
// are initialised in the order the class declares them, so folder_ has to be declared before
// settings_.
Bridge::Bridge(Shell shell, std::filesystem::path folder, Timing timing, Approver approver)
    : shell_(std::move(shell)),
      folder_(std::move(folder)),
      timing_(timing),
      approver_(std::move(approver)),
      settings_(settings::AgentSettings::load(folder_)),
      log_(now_ms()) {}

// --- sessions ---------------------------------------------------------------------------------------------------

Bridge::Opened Bridge::open_session(peer::ClientIdentity client, wait::Outbox::Sender outbound) {
    // The counter is atomic, so ids are unique without the lock. The disconnect signal is shared:
    // the caller gets it along with the id, and disconnect fires it later.
    std::uint64_t id = next_session_.fetch_add(1);
    auto disconnect = std::make_shared<wait::Signal>();
    bool listed;
    // Copied now because `client` is moved into the session below, while the notice after the lock
    // still needs the name.
    std::string name = client.name;
    {
        std::lock_guard guard(lock_);
        listed = settings_.is_allowed(client);
        log()->info("agent client {} connected: {} ({}), signer {}, interpreter {}", id, client.name,
                    client.path.string(), client.signer ? "Some(\"" + client.signer->name + "\")" : "None",
                    client.interpreter);
        Value detail = Value::object();
        detail["path"] = client.path.string();
        detail["signer"] = client.json()["signer"];
        detail["interpreter"] = client.interpreter;
        detail["launchedBy"] = client.launched_by ? Value(*client.launched_by) : Value(nullptr);
        log_.add(LogEntry::event(Kind::session, listed ? "connected (always allowed)" : "connected", detail)
                     .with_client(id, client.name),
                 now_ms());
        Session session;
        session.client = std::move(client);
        // The predicate tells a waiter when the approval is settled, which is any value but
        // pending. A client on the saved list starts out settled, so ensure_approved never asks
        // about it.
        session.approval = std::make_shared<wait::Watched<Approval>>(
            listed ? Approval::listed : Approval::pending, [](const Approval& a) { return a != Approval::pending; });
        session.connected_at = now_ms();
        session.outbound = std::move(outbound);
        session.disconnect = disconnect;
        sessions_.emplace(id, std::move(session));
    }
    // Runs after the block has released the lock, as sessions_changed takes it itself.
    if (listed) notify(texts().connected(name));
    sessions_changed();
    return {id, disconnect};
}

// Keeps what the client says about itself, cut to 80 characters so that a long text cannot fill
// the log or the window. An id whose session has closed is ignored.
void Bridge::set_client_info(std::uint64_t id, std::optional<std::string> info) {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second.client_info = info ? std::optional<std::string>(first_chars(*info, 80)) : std::nullopt;
    Value detail = Value::object();
    detail["clientInfo"] = it->second.client_info ? Value(*it->second.client_info) : Value(nullptr);
    log_.add(LogEntry::event(Kind::session, "initialize", detail).with_client(id, it->second.client.name), now_ms());
}

// Forgets the session; a second close of the same id does nothing. Whether a question was open is
// read before the erase, since the session is gone by the time its pairing window is closed.
void Bridge::close_session(std::uint64_t id) {
    bool asking;
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        log()->info("agent client {} disconnected", id);
        log_.add(LogEntry::event(Kind::session, "disconnected").with_client(id, it->second.client.name), now_ms());
        asking = it->second.asking;
        sessions_.erase(it);
    }
    if (asking && shell_.close_pairing) shell_.close_pairing(id);
    sessions_changed();
}

// Without an id, fires the signal of every session. It only signals: the sessions stay in the map
// until close_session is called for them.
void Bridge::disconnect(std::optional<std::uint64_t> id) {
    std::vector<std::shared_ptr<wait::Signal>> signals;
    {
        std::lock_guard guard(lock_);
        for (auto& [sid, session] : sessions_) {
            if (!id || *id == sid) signals.push_back(session.disconnect);
        }
    }
    // Fired without the lock, so whatever reacts to a signal may call back into the bridge. The
    // shared pointers keep the signals alive even if a session closes meanwhile.
    for (auto& signal : signals) signal->fire();
}

// Pushes the list of approved clients to the page; pending and denied ones are left out. Call it
// after any change to a session or its approval, with the lock released.
void Bridge::sessions_changed() {
    std::lock_guard guard(lock_);
    Value list = Value::array();
    for (const auto& [id, session] : sessions_) {
        if (!approved(session.approval->get())) continue;
        Value client = Value::object();
        client["id"] = id;
        client["name"] = session.client.name;
        list.push_back(std::move(client));
    }
    // The shell hears only of the change between no approved client and at least one: going from
    // one client to two pushes a new list but does not call keep_rendering again.
    if (agents_shown_ != !list.empty()) {
        agents_shown_ = !list.empty();
        if (shell_.keep_rendering) shell_.keep_rendering(agents_shown_);
    }
    // Posted while the lock is held, so pushes reach the page in the order of the changes.
    if (shell_.eval_main) shell_.eval_main(clients_script(list), {});
}

Value Bridge::sessions_json() {
    std::lock_guard guard(lock_);
    return sessions_locked();
}

// Reads the sessions without locking, so the caller must hold lock_.
Value Bridge::sessions_locked() const {
    Value out = Value::array();
    for (const auto& [id, session] : sessions_) {
        Value s = Value::object();
        s["id"] = id;
        s["client"] = session.client.json();
        s["clientInfo"] = session.client_info ? Value(*session.client_info) : Value(nullptr);
        s["approval"] = approval_text(session.approval->get());
        s["connectedAt"] = session.connected_at;
        s["calls"] = session.calls;
        out.push_back(std::move(s));
    }
    return out;
}

// Answers without an approval and without a loaded page, so a client can learn why it sees no
// tools. An unknown session gets a null approval and no hint about approval.
Value Bridge::status(std::uint64_t id) {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(id);
    std::optional<Approval> approval;
    if (it != sessions_.end()) approval = it->second.approval->get();
    Value hints = Value::array();
    if (approval == Approval::pending) {
        hints.push_back("The user has not approved this connection yet; Tolvo asks when you list or call its tools.");
    }
    if (approval == Approval::denied) {
        hints.push_back("The user declined this connection. They can allow it when you reconnect.");
    }
    // Reports the first thing that stands in the way: no page, then a page still starting. The
    // switch and the lock are looked at only on a ready page, and both hints can appear together.
    if (!page_) {
        hints.push_back("Tolvo's window is not loaded.");
    } else if (!page_->tolvo_ready) {
        hints.push_back("Tolvo is still starting.");
    } else {
        if (!page_->switched_on) {
            hints.push_back(
                "In Tolvo, Settings \u2192 General \u2192 \"Offer agent tools\" is off; the user has to switch it on.");
        }
        if (page_->locked)
            hints.push_back("Tolvo is locked; the user has to unlock it. Tools answer LOCKED until then.");
    }
    Value out = Value::object();
    out["accessEnabled"] = page_ && page_->tolvo_ready && page_->switched_on;
    out["approval"] = approval ? Value(approval_text(*approval)) : Value(nullptr);
    out["tolvoLoaded"] = page_.has_value();
    out["toolsSwitchedOnInTolvo"] = page_ && page_->switched_on;
    // With no page the state counts as locked.
    out["locked"] = !page_ || page_->locked;
    out["toolCount"] = page_ ? page_->tools.size() : 0;
    out["hints"] = std::move(hints);
    return mcp::call_result(out);
}

// --- approval ---------------------------------------------------------------------------------------------------

asio::awaitable<Gate> Bridge::ensure_approved(std::uint64_t id) {
    // Yields a Gate holding either an approval or one of the codes STARTING, DISABLED and GONE.
    // The shared pointer keeps the bridge alive while the coroutine is suspended.
    auto self = shared_from_this();
    // Gives a page that is still loading or starting some time before access is judged. It polls,
    // and the lock is released before each sleep so that page_state can get in.
    auto deadline = wait::Clock::now() + timing_.page_wait;
    for (;;) {
        bool ready;
        {
            std::lock_guard guard(lock_);
            ready = page_ && page_->tolvo_ready;
        }
        if (ready || wait::Clock::now() >= deadline) break;
        co_await wait::sleep(timing_.page_poll);
    }

    std::shared_ptr<wait::Watched<Approval>> approval;
    peer::ClientIdentity client;
    bool ask;
    {
        std::lock_guard guard(lock_);
        switch (access_locked()) {
            case Access::starting: co_return Gate(std::string("STARTING"));
            case Access::off: co_return Gate(std::string("DISABLED"));
            case Access::on: break;
        }
        auto it = sessions_.find(id);
        if (it == sessions_.end()) co_return Gate(std::string("GONE"));
        Session& session = it->second;
        Approval now = session.approval->get();
        // A settled approval returns at once. That includes denied, so a declined client does not
        // open the window again with each request.
        if (now != Approval::pending) co_return Gate(now);
        // One window serves every request of the session that waits meanwhile.
        ask = !session.asking;
        // Set under the same lock as the test above, so of several requests arriving together
        // exactly one asks and the others only wait.
        session.asking = true;
        // Copies for use after the lock: the session may be closed and erased while this coroutine
        // waits.
        approval = session.approval;
        client = session.client;
    }
    // An approver, if given, answers in place of the window. Its decision goes through decide like
    // a user's, so the wait below finds the approval settled unless the decision was none.
    if (ask && approver_) {
        decide(id, approver_(client));
    } else if (ask) {
        if (shell_.open_pairing) shell_.open_pairing(id, client);
        notify(texts().asks(client.name));
    }

    std::shared_ptr<wait::Waitable> decided = approval;
    auto approval_deadline = wait::Clock::now() + timing_.approval_wait;
    bool changed = co_await wait::until(decided, approval_deadline);
    if (approval->gone()) co_return Gate(std::string("GONE"));
    if (!changed) {
        // Nobody answered in time. This clears `asking` and closes the window, so a later request
        // can ask again; the approval itself stays pending.
        decide(id, Decision::none);
        co_return Gate(Approval::pending);
    }
    co_return Gate(approval->get());
}

// Applies an answer, whether from the user, the approver or a time-out (none), and ends the
// question. Waiting requests resume when the approval is set; the session's tool list may differ
// now, hence the scheduled check at the end.
void Bridge::decide(std::uint64_t id, Decision decision) {
    Approval result = Approval::pending;
    std::string name;
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        Session& session = it->second;
        // Several requests can wait on one question and run out of time one after another. The
        // first clears `asking`; the rest stop here and do not log or close the window again.
        if (decision == Decision::none && !session.asking) return;
        session.asking = false;
        const auto& client = session.client;
        name = client.name;
        switch (decision) {
            case Decision::none: result = Approval::pending; break;
            case Decision::connection: result = Approval::connection; break;
            case Decision::deny: result = Approval::denied; break;
            case Decision::always:
                // Only a signed program that is not an interpreter can go on the list, the same
                // condition pairing_info reports as listable. For others "always" means this
                // connection only.
                result = client.signer && !client.interpreter ? Approval::listed : Approval::connection;
                break;
        }
        // Only a pending approval moves; one that has already settled keeps its value.
        if (session.approval->get() == Approval::pending) session.approval->set(result);
        if (result == Approval::listed) {
            if (auto entry = settings::AllowedProgram::of(client, now_ms())) {
                // An older entry for the same path is replaced, so a program allowed again does
                // not appear twice.
                std::erase_if(settings_.allowed, [&](const settings::AllowedProgram& p) {
                    return settings::same_path(p.path, client.path);
                });
                settings_.allowed.push_back(std::move(*entry));
                // A failed save is logged and nothing more: the entry still holds in memory for
                // this run.
                if (auto saved = settings_.save(folder_); !saved) {
                    log()->error("saving agent settings failed: {}", saved.error());
                }
            }
        }
        const char* title = "approval not answered";
        if (result == Approval::connection) title = "allowed for this connection";
        if (result == Approval::listed) title = "always allowed by the user";
        if (result == Approval::denied) title = "denied by the user";
        log_.add(LogEntry::event(Kind::session, title).with_client(id, name), now_ms());
    }
    if (shell_.close_pairing) shell_.close_pairing(id);
    if (approved(result)) notify(texts().connected(name));
    sessions_changed();
    schedule_list_changed();
}

std::optional<Value> Bridge::pairing_info(std::uint64_t id) {
    // What the pairing window shows about a session; none if the session has closed. `pending`
    // turns false once the question is settled.
    std::lock_guard guard(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    const Session& session = it->second;
    Value info = Value::object();
    info["id"] = id;
    info["client"] = session.client.json();
    info["clientInfo"] = session.client_info ? Value(*session.client_info) : Value(nullptr);
    info["listable"] = session.client.signer.has_value() && !session.client.interpreter;
    info["pending"] = session.approval->get() == Approval::pending;
    return info;
}

// Takes a program off the saved list and withdraws the approval its open sessions got from it.
// They stay connected, but must be approved and list the tools again before a call can go through.
void Bridge::remove_allowed(const std::string& path) {
    {
        std::lock_guard guard(lock_);
        std::erase_if(settings_.allowed, [&](const settings::AllowedProgram& p) { return p.path == path; });
        if (auto saved = settings_.save(folder_); !saved) {
            log()->error("saving agent settings failed: {}", saved.error());
        }
        for (auto& [sid, session] : sessions_) {
            if (session.approval->get() != Approval::listed || session.client.path.string() != path) continue;
            session.approval->set(Approval::pending);
            session.binding.reset();
        }
    }
    sessions_changed();
    schedule_list_changed();
}

// Ends the approvals given for one connection; listed and denied sessions keep theirs. The binding
// goes too, so tools must be listed again. Returns whether a session changed, which tells the
// caller to run sessions_changed once the lock is released.
bool Bridge::revoke_connection_approvals_locked() {
    bool any = false;
    for (auto& [id, session] : sessions_) {
        if (session.approval->get() != Approval::connection) continue;
        session.approval->set(Approval::pending);
        session.binding.reset();
        log_.add(LogEntry::event(Kind::session, "approval ended (Tolvo locked or reloaded)")
                     .with_client(id, session.client.name),
                 now_ms());
        any = true;
    }
    return any;
}

// --- page -------------------------------------------------------------------------------------------------------

Access Bridge::access_locked() const {
    // Until the page says it is ready, its switch is not believed: a page with the switch off that
    // is still starting counts as starting, not off.
    if (!page_ || !page_->tolvo_ready) return Access::starting;
    return page_->switched_on ? Access::on : Access::off;
}

void Bridge::note_locked(const std::string& title) { log_.add(LogEntry::event(Kind::note, title), now_ms()); }

// Makes `page_id` the current page, so page_ is set whenever this returns. The same id again
// changes nothing; a new id starts a fresh page with nothing carried over. Returns whether
// connection approvals ended, which cannot happen for the first page.
bool Bridge::switch_page_locked(const std::string& page_id) {
    if (page_ && page_->page_id == page_id) return false;
    bool revoked = false;
    if (page_) {
        log()->info("Tolvo page reloaded");
        note_locked("Tolvo reloaded");
        revoked = revoke_connection_approvals_locked();
    }
    page_ = Page{page_id, {}, false, false, true};
    // Dropping a reply ends its waiting call without an answer.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.page_id != page_id; });
    return revoked;
}

// Takes the page's report of its own state and acts on the changes since the last one. The work
// that takes the lock itself, such as disconnect and sessions_changed, waits until the block has
// ended.
void Bridge::page_state(const std::string& page_id, bool tolvo_ready, bool switched_on, bool locked) {
    bool revoked, switched_off = false;
    {
        std::lock_guard guard(lock_);
        // Read before switch_page_locked, which may replace the page these values describe.
        bool was_unlocked = page_ && page_->tolvo_ready && !page_->locked;
        bool was_on = page_ && page_->tolvo_ready && page_->switched_on;
        revoked = switch_page_locked(page_id);
        page_->tolvo_ready = tolvo_ready;
        page_->switched_on = switched_on;
        page_->locked = locked;
        if (!revoked) {
            if (was_unlocked && locked) {
                note_locked("Tolvo locked");
                revoked = revoke_connection_approvals_locked();
            }
            // Only a ready page can switch the tools off. After a reload, a first report with
            // ready and switch both false disconnects nobody.
            if (was_on && tolvo_ready && !switched_on) {
                note_locked("agent tools switched off in Tolvo");
                switched_off = true;
            } else if (!was_on && tolvo_ready && switched_on) {
                note_locked("agent tools switched on in Tolvo");
            }
        }
    }
    if (switched_off) {
        log()->info("agent tools switched off in Tolvo: disconnecting agents");
        disconnect(std::nullopt);
    }
    if (revoked) {
        log()->info("Tolvo locked: approvals for single connections ended");
        sessions_changed();
    }
    schedule_list_changed();
}

// Tools may arrive before the first page_state of a page; switch_page_locked creates the page in
// that case, so page_ can be used right after it.
void Bridge::page_tools(const std::string& page_id, std::vector<mcp::PageTool> tools) {
    bool revoked;
    {
        std::lock_guard guard(lock_);
        revoked = switch_page_locked(page_id);
        page_->tools = std::move(tools);
    }
    if (revoked) sessions_changed();
    schedule_list_changed();
}

// A text that changes when what a client would be shown changes. list_changed_pass compares it
// with the digest kept from the client's last listing. When the tools are not visible the view is
// left out, so changes to hidden tools do not count.
std::string Bridge::digest_locked(bool approved) const {
    bool visible = approved && page_ && page_->tolvo_ready && page_->switched_on;
    return std::string(access_name(access_locked())) + "|" +
           mcp::tools_signature(visible ? view_of(page_) : std::nullopt, approved);
}

// Lists the status tool for everyone and the page's tools only for an approved client with access
// on. It also records what the client was shown, on which later calls and notices depend.
Value Bridge::tools_list(std::uint64_t id, bool approved) {
    std::lock_guard guard(lock_);
    bool visible = approved && page_ && page_->tolvo_ready && page_->switched_on;
    Value tools = Value::array({mcp::status_tool()});
    if (visible) {
        for (const auto& tool : page_->tools) {
            // The bridge's own status tool is already first in the list, so a page tool of that
            // name is skipped. Three page tools, one of them with this name, give a list of three.
            if (tool.name != "tolvo_desktop_status") tools.push_back(mcp::to_mcp_tool(tool));
        }
    }
    std::string name = "?";
    if (auto it = sessions_.find(id); it != sessions_.end()) {
        Session& session = it->second;
        if (visible) {
            // The binding ties later calls to this listing: call refuses a tool that no longer
            // matches it. A list without the page's tools leaves no binding, so calls are refused
            // until the next full listing.
            session.binding = mcp::binding_of(*view_of(page_));
        } else {
            session.binding.reset();
        }
        // The new listing becomes the baseline, and forgetting the last notice lets the next
        // change be announced.
        session.listed_digest = digest_locked(approved);
        session.notified_digest.reset();
        name = session.client.name;
    }
    Value names = Value::array();
    for (const auto& tool : tools) names.push_back(tool["name"]);
    Value detail = Value::object();
    detail["approved"] = approved;
    detail["tools"] = std::move(names);
    std::string title = visible ? "tools/list \u2192 " + std::to_string(tools.size()) + " tools"
                                : std::string("tools/list \u2192 status tool only");
    log_.add(LogEntry::event(Kind::tools_list, title, detail).with_client(id, name), now_ms());
    Value out = Value::object();
    out["tools"] = std::move(tools);
    return out;
}

// Gathers changes that come close together into one check: three reports within the delay start
// one timer and one pass. Must be called without the lock held.
void Bridge::schedule_list_changed() {
    {
        std::lock_guard guard(lock_);
        if (list_changed_scheduled_) return;
        list_changed_scheduled_ = true;
    }
    auto timer = std::make_shared<asio::steady_timer>(platform::runtime::io(), timing_.list_changed_delay);
    // The handler holds the timer, which would otherwise be destroyed and cancelled when this
    // function returns, and the bridge, which must live until the pass has run.
    timer->async_wait([self = shared_from_this(), timer](const asio::error_code&) { self->list_changed_pass(); });
}

void Bridge::list_changed_pass() {
    std::vector<std::pair<std::uint64_t, std::string>> told;
    std::lock_guard guard(lock_);
    // Cleared under the same lock that covers the whole pass, so a change that comes later
    // schedules a pass of its own and is not missed.
    list_changed_scheduled_ = false;
    Access access = access_locked();
    for (auto& [id, session] : sessions_) {
        // A client that has never listed the tools has nothing out of date.
        if (!session.listed_digest) continue;
        bool ok = access == Access::on && approved(session.approval->get());
        std::string digest = digest_locked(ok);
        // Silent if the client's list is still right, or if it was already told of this very
        // state. After a listing with digest A, a change to B sends one notice; further passes at
        // B send none, nor does a return to A.
        if (digest == *session.listed_digest || digest == session.notified_digest) continue;
        session.notified_digest = digest;
        session.outbound.send(mcp::notification("notifications/tools/list_changed"));
        told.emplace_back(id, session.client.name);
    }
    for (auto& [id, name] : told) {
        log_.add(LogEntry::event(Kind::list_changed, "notifications/tools/list_changed").with_client(id, name),
                 now_ms());
    }
}

// Brings the answer of a call, from the page or from a failed delivery. The entry is removed under
// the lock, so the first answer wins; one for an unknown id, a timed-out call or another page is
// dropped.
void Bridge::tool_result(const std::string& call_id, const std::string& page_id, CallOutcome outcome) {
    std::optional<PendingCall> found;
    {
        std::lock_guard guard(lock_);
        auto it = pending_.find(call_id);
        if (it == pending_.end() || it->second.page_id != page_id) return;
        found = std::move(it->second);
        pending_.erase(it);
    }
    // Sent after the lock is released, as the call this wakes takes the lock itself.
    found->reply.send(std::move(outcome));
}

// --- the tool-call pipeline -------------------------------------------------------------------------------------

// g++ 12 inlines asio's recycling frame allocator into this coroutine and then takes its matching operator delete
// for a mismatched one; the frame is allocated and freed by the same promise type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::optional<Value>> Bridge::call(std::uint64_t id, std::string name, Value args) {
    // Runs one tool call in order: approval, binding check, hand-over to the page, wait, log.
    // Refusals for lack of approval or access return early and leave no call entry in the log.
    auto self = shared_from_this();
    Gate gate = co_await ensure_approved(id);
    if (auto* code = std::get_if<std::string>(&gate)) {
        if (*code == "DISABLED") {
            co_return mcp::refusal("NOT_ALLOWED", "\"Offer agent tools\" is off in Tolvo (Settings \u2192 General).",
                                   "ask the user to switch on \"Offer agent tools\" in Tolvo's settings");
        }
        if (*code == "STARTING") {
            co_return mcp::refusal("INVALID_STATE", "Tolvo is still starting.",
                                   "wait a moment, then call tools/list again");
        }
        // The code left over is GONE: the session closed while it waited, so there is nobody to
        // answer.
        co_return std::nullopt;
    }
    switch (std::get<Approval>(gate)) {
        case Approval::denied: co_return mcp::refusal("NOT_ALLOWED", "The user declined this connection in Tolvo.");
        case Approval::pending:
            co_return mcp::refusal("NOT_ALLOWED", "The user has not approved this connection in Tolvo yet.",
                                   "ask the user to approve the connection in Tolvo, then call tools/list again");
        default: break;
    }

    std::string client = "?";
    bool record;
    {
        // Taken once for the whole call: the session may close during the wait, and the log entry
        // still needs the client's name.
        std::lock_guard guard(lock_);
        if (auto it = sessions_.find(id); it != sessions_.end()) client = it->second.client.name;
        record = settings_.record_payloads;
    }
    // The log learns of the call once it is on its way to the page, off the path the call itself waits on; its
    // start time is taken here.
    const std::uint64_t started = now_ms();
    // Set by log_start. Each branch below calls it before the common end passes the id to
    // finish_call.
    std::uint64_t log_id = 0;
    auto log_start = [&] {
        std::lock_guard guard(lock_);
        log_id = log_.start_call(id, client, name, args, record, started);
    };

    Concluded concluded;

    std::optional<mcp::PageTool> tool;
    std::string bound_page;
    bool gone = false;
    std::string reason;
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) {
            gone = true;
        } else if (!it->second.binding) {
            reason = "You have not listed Tolvo's tools since the connection was approved or Tolvo changed.";
        } else {
            // Checks the current page against what the client last listed. The result is either
            // the reason for refusing or a copy of the tool, which stays valid when the page's
            // tools change after the lock is released.
            auto checked = mcp::check_binding(view_of(page_), *it->second.binding, name);
            if (auto* text = std::get_if<std::string>(&checked)) {
                reason = *text;
            } else {
                tool = std::get<mcp::PageTool>(std::move(checked));
                bound_page = it->second.binding->page_id;
            }
        }
    }

    if (gone) {
        log_start();
        concluded = {mcp::error_result("disconnected"), traffic::Outcome::gateway_failure("disconnected", "GONE")};
    } else if (!tool) {
        log_start();
        // The refused client is working from an old list, so this checks whether it is due a
        // notice.
        schedule_list_changed();
        concluded = {mcp::refusal("STATE_CHANGED", reason, stale_action),
                     traffic::Outcome::gateway_failure(reason, "STATE_CHANGED")};
    } else {
        // A tool marked consequential brings the window forward and notifies the user before the
        // request goes out, so that they are there to confirm it.
        if (tool->annotations && tool->annotations->is_object()) {
            auto hint = tool->annotations->find("consequentialHint");
            if (hint != tool->annotations->end() && *hint == true) {
                if (shell_.bring_to_front) shell_.bring_to_front();
                notify(texts().confirm(client, name));
            }
        }
        std::string call_id = new_call_id();
        auto slot = std::make_shared<wait::Slot<CallOutcome>>();
        {
            std::lock_guard guard(lock_);
            // Registered before the request is sent: the answer may come back before call_main
            // returns, and tool_result drops an id it does not know.
            pending_.insert_or_assign(call_id, PendingCall{bound_page, wait::Slot<CallOutcome>::Sender(slot)});
        }
        Value request = Value::object();
        request["callId"] = call_id;
        request["pageId"] = bound_page;
        request["name"] = name;
        // The hash goes with the name so the page can tell whether its tool is still the one that
        // was listed; it can answer `stale` if not.
        request["hash"] = tool->hash;
        request["args"] = args;
        // The callback may outlive the bridge, so it holds only a weak pointer. A request that was
        // not delivered goes through tool_result like any answer, which ends the wait at once
        // instead of at the time-out.
        std::weak_ptr<Bridge> weak = self;
        if (shell_.call_main) {
            shell_.call_main(
                std::string(call_body), common::json::dump(request),
                [weak, call_id, page = bound_page](bool delivered) {
                    if (auto bridge = weak.lock(); bridge && !delivered) {
                        bridge->tool_result(call_id, page, CallOutcome{CallOutcome::Kind::not_delivered, nullptr, {}});
                    }
                });
        } else {
            // Without a shell to send through, the call is answered here, through the same entry
            // and slot as any other.
            tool_result(call_id, bound_page, CallOutcome{CallOutcome::Kind::not_delivered, nullptr, {}});
        }
        log_start();

        std::shared_ptr<wait::Waitable> answered = slot;
        auto call_deadline = wait::Clock::now() + timing_.call_timeout;
        bool ended = co_await wait::until(answered, call_deadline);
        if (!ended) {
            std::lock_guard guard(lock_);
            // Without this the entry would stay until the page changed. An answer that comes after
            // it finds no entry and is dropped.
            pending_.erase(call_id);
        }
        // An answer that raced the time-out still counts.
        auto answer = slot->take();
        // The page knows of a change that the client's list lacks.
        if (answer && answer->kind == CallOutcome::Kind::stale) schedule_list_changed();
        concluded = conclude(std::move(answer), ended, timing_.call_timeout);
    }

    std::uint64_t bytes = common::json::dump(concluded.result).size();
    {
        std::lock_guard guard(lock_);
        // The session may have closed during the wait; the log entry is finished in any case, so
        // it does not stay open.
        if (auto it = sessions_.find(id); it != sessions_.end()) ++it->second.calls;
        log_.finish_call(log_id, concluded.outcome, bytes, now_ms());
    }
    // The move is written out because returning a member of a local object would otherwise copy
    // it.
    co_return std::move(concluded.result);
}
#pragma GCC diagnostic pop

// --- the window shell -------------------------------------------------------------------------------------------

ui::Text Bridge::texts() const { return shell_.text ? shell_.text() : ui::Text::of("en"); }

// A hook the shell leaves unset is skipped, as with the other shell hooks.
void Bridge::notify(const std::string& body) const {
    if (shell_.notify) shell_.notify(body);
}

// --- the log ----------------------------------------------------------------------------------------------------

void Bridge::set_recording(bool recording) {
    // Applies to calls that read the setting after this; a call already past that point keeps the
    // value it read. If the save fails, the new value still holds for this run.
    std::lock_guard guard(lock_);
    settings_.record_payloads = recording;
    if (auto saved = settings_.save(folder_); !saved) log()->error("saving agent settings failed: {}", saved.error());
    note_locked(recording ? "recording payloads on" : "recording payloads off");
}

Value Bridge::log_entry(std::uint64_t id) {
    // Turned into JSON while the lock is held, since the entry pointer belongs to the log, which
    // other threads may change. An unknown id gives null.
    std::lock_guard guard(lock_);
    const auto* entry = log_.find(id);
    return entry ? entry->json() : Value(nullptr);
}

void Bridge::clear_log() {
    std::lock_guard guard(lock_);
    log_.clear(now_ms());
}

std::vector<traffic::LogEntry> Bridge::log_entries() {
    // Returns a copy, so the caller can go through the entries without the lock.
    std::lock_guard guard(lock_);
    return {log_.entries().begin(), log_.entries().end()};
}

std::size_t Bridge::pending_calls() {
    std::lock_guard guard(lock_);
    return pending_.size();
}

}  // namespace agent::bridge
