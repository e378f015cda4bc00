/*
 * Keeps calls and events in a bounded queue and folds finished calls into running statistics. A
 * call enters through `start_call`, which hands back an id; `finish_call` looks that id up,
 * completes the entry and adds its time and size to the rows of its tool and client. Other events
 * need only `add`. Readers take an entry as full JSON, as a short summary or redacted, while
 * `stats` turns the rows into sorted JSON. Statistics live apart from the entries, so trimming the
 * queue leaves them alone; `clear` resets both.
 */
#include "agent/traffic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace agent::traffic {
namespace {

// Counted in characters, not bytes, so the byte size of a clipped text can be several times
// larger.
constexpr std::size_t clip_limit = 50000;

// These words go into the JSON of both `json` and `write_summary`. The return after the switch
// covers a value outside the enumeration.
const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::call: return "call";
        case Kind::tools_list: return "tools_list";
        case Kind::list_changed: return "list_changed";
        case Kind::session: return "session";
        case Kind::note: return "note";
    }
    return "note";
}

const char* status_text(Status status) {
    switch (status) {
        case Status::running: return "running";
        case Status::ok: return "ok";
        case Status::error: return "error";
        case Status::info: return "info";
    }
    return "info";
}

// Characters are Unicode scalar values: every byte that does not continue a sequence starts one.
std::size_t char_count(const std::string& text) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx. The euro sign, E2 82 AC, counts once: E2 masks to
    // C0, the other two to 80.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte length of the first `chars` characters.
std::size_t prefix_bytes(const std::string& text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the character after the prefix, so a sequence is never
            // cut. For `a€b` and 2 characters, `b` starts at byte 4 and 4 is returned.
            if (seen == chars) return i;
            ++seen;
        }
    }
    return text.size();
}

// Sorts a copy, since the window itself must stay in order of arrival for its oldest value to be
// dropped. With 20 durations, p = 95 gives index 95 * 20 / 100 = 19, the largest; the cap at n - 1
// matters for p = 100, where the index would be n.
std::uint64_t percentile(const std::deque<std::uint64_t>& window, std::uint64_t p) {
    if (window.empty()) return 0;
    std::vector<std::uint64_t> sorted(window.begin(), window.end());
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size();
    return sorted[std::min<std::size_t>(n - 1, p * n / 100)];
}

std::string redaction(std::size_t chars) { return "[redacted: " + std::to_string(chars) + " chars]"; }

}  // namespace

// The id and time stay 0 until CallLog::add assigns them.
LogEntry LogEntry::event(Kind kind, std::string title, std::optional<Value> detail) {
    LogEntry entry;
    entry.kind = kind;
    entry.status = Status::info;
    entry.title = std::move(title);
    entry.detail = std::move(detail);
    return entry;
}

LogEntry& LogEntry::with_client(std::uint64_t session, std::string name) {
    session_id = session;
    client = std::move(name);
    return *this;
}

// Unset optional members are left out rather than written as null, so a reader can tell "not
// recorded" from a recorded null.
Value LogEntry::json() const {
    Value out = Value::object();
    out["id"] = id;
    out["at"] = at;
    out["kind"] = kind_text(kind);
    out["status"] = status_text(status);
    out["title"] = title;
    if (session_id) out["sessionId"] = *session_id;
    if (client) out["client"] = *client;
    if (tool) out["tool"] = *tool;
    if (args) out["args"] = *args;
    if (result) out["result"] = *result;
    if (error) out["error"] = *error;
    if (code) out["code"] = *code;
    if (duration_ms) out["durationMs"] = *duration_ms;
    if (bytes) out["bytes"] = *bytes;
    if (payload_omitted) out["payloadOmitted"] = true;
    if (detail) out["detail"] = *detail;
    return out;
}

// Written as text, member by member in the order of `json`: the settings window asks for a thousand summaries a
// second, and a tree of values built for each would cost several times the text.
void LogEntry::write_summary(std::string& out) const {
    auto number = [&](const char* member, std::uint64_t n) {
        out += member;
        out += std::to_string(n);
    };
    auto text = [&](const char* member, const std::string& value) {
        out += member;
        common::json::append_string(out, value);
    };
    // The first member opens the object and later ones bring their own comma, so this one has to
    // come first. A fresh log's entry after clearing at time 5 reads
    // {"id":1,"at":5,"kind":"note","status":"info","title":"log cleared","hasPayload":false}.
    number("{\"id\":", id);
    number(",\"at\":", at);
    out += ",\"kind\":\"";
    // Written without escaping because the words are fixed and plain; free text such as the title
    // goes through append_string.
    out += kind_text(kind);
    out += "\",\"status\":\"";
    out += status_text(status);
    out += '"';
    text(",\"title\":", title);
    if (session_id) number(",\"sessionId\":", *session_id);
    if (client) text(",\"client\":", *client);
    if (tool) text(",\"tool\":", *tool);
    if (code) text(",\"code\":", *code);
    if (duration_ms) number(",\"durationMs\":", *duration_ms);
    if (bytes) number(",\"bytes\":", *bytes);
    if (payload_omitted) out += ",\"payloadOmitted\":true";
    // Tells the reader whether fetching the full entry would bring more than the summary. This
    // branch also closes the object.
    out += args || result || error || detail ? ",\"hasPayload\":true}" : ",\"hasPayload\":false}";
}

Value LogEntry::summary() const {
    std::string out;
    write_summary(out);
    // Parsing the written text back keeps the two forms of the summary from drifting apart.
    return common::json::parse(out).value();
}

LogEntry LogEntry::redacted() const {
    LogEntry copy = *this;
    // The count is that of the compact JSON, so the string `abc` counts as 5 with its quotes,
    // whereas an error is counted as plain text. A payload clipped earlier is measured in its
    // clipped form.
    if (args) copy.args = redaction(char_count(common::json::dump(*args)));
    if (result) copy.result = redaction(char_count(common::json::dump(*result)));
    if (error) copy.error = redaction(char_count(*error));
    return copy;
}

std::uint64_t CallLog::add(LogEntry entry, std::uint64_t now) {
    // Incremented before use, so the first id is 1. Ids rise from front to back of the queue.
    // Whatever id and time the caller had set are overwritten.
    entry.id = ++next_id_;
    entry.at = now;
    // Calls are not counted here but in `finish_call`, so one still running is missing from the
    // totals.
    if (entry.kind == Kind::tools_list) ++totals_.tools_lists;
    if (entry.kind == Kind::list_changed) ++totals_.list_changed;
    entries_.push_back(std::move(entry));
    while (entries_.size() > capacity) entries_.pop_front();
    return next_id_;
}

std::uint64_t CallLog::start_call(std::uint64_t session_id, const std::string& client, const std::string& tool,
                                  const Value& args, bool record_payloads, std::uint64_t now) {
    LogEntry entry;
    entry.kind = Kind::call;
    entry.status = Status::running;
    entry.title = tool;
    entry.tool = tool;
    entry.with_client(session_id, client);
    if (record_payloads) {
        entry.args = clip(args);
    } else {
        // `finish_call` reads this flag, so a change of the recording setting during a call does
        // not affect that call.
        entry.payload_omitted = true;
    }
    return add(std::move(entry), now);
}

void CallLog::finish_call(std::uint64_t id, const Outcome& outcome, std::uint64_t bytes, std::uint64_t now) {
    // Searched from the back, where the newest entries are. An id that was trimmed or cleared in
    // the meantime is not found, and then neither the entry nor any statistic changes.
    auto it = std::find_if(entries_.rbegin(), entries_.rend(), [id](const LogEntry& e) { return e.id == id; });
    if (it == entries_.rend()) return;
    LogEntry& entry = *it;
    // The system clock may be set back during a call: started at 1000 and finished at 990 gives 0
    // instead of a huge unsigned number.
    std::uint64_t duration = now > entry.at ? now - entry.at : 0;
    entry.duration_ms = duration;
    entry.bytes = bytes;
    bool failed = outcome.kind != Outcome::Kind::ok;
    switch (outcome.kind) {
        case Outcome::Kind::ok:
            entry.status = Status::ok;
            if (!entry.payload_omitted) entry.result = clip(outcome.result);
            break;
        case Outcome::Kind::tool_error:
            entry.status = Status::error;
            entry.code = outcome.code;
            if (!entry.payload_omitted) entry.error = clip_text(outcome.message);
            break;
        case Outcome::Kind::gateway_failure:
            entry.status = Status::error;
            entry.code = outcome.code;
            entry.error = clip_text(outcome.message);
            break;
    }
    // From here on everything is added up, so finishing the same id twice would count the call
    // twice.
    ++totals_.calls;
    if (failed) ++totals_.errors;

    // The row is created with zeros on the tool's first finished call.
    auto& tool = tools_[entry.tool.value_or("")];
    ++tool.calls;
    tool.errors += failed;
    tool.total_ms += duration;
    tool.max_ms = std::max(tool.max_ms, duration);
    tool.total_bytes += bytes;
    tool.window.push_back(duration);
    // Percentiles thus describe the latest 500 calls, while average and maximum cover all those
    // counted since the last clear.
    if (tool.window.size() > duration_window) tool.window.pop_front();
    tool.last = now;

    auto& client = clients_[entry.client.value_or("")];
    ++client.calls;
    client.errors += failed;
    client.total_ms += duration;
    client.last = now;
}

void CallLog::clear(std::uint64_t now) {
    entries_.clear();
    tools_.clear();
    clients_.clear();
    totals_ = {};
    since_ = now;
    // `next_id_` is not reset, so this note continues the numbering, and an old id held by a
    // running call cannot hit a new entry.
    add(LogEntry::event(Kind::note, "log cleared"), now);
}

Value CallLog::stats() const {
    Value out = Value::object();
    out["since"] = since_;
    Value totals = Value::object();
    totals["calls"] = totals_.calls;
    totals["errors"] = totals_.errors;
    totals["toolsLists"] = totals_.tools_lists;
    totals["listChanged"] = totals_.list_changed;
    out["totals"] = std::move(totals);

    // std::map iterates names in ascending byte order; a stable sort by calls keeps that order among equals.
    std::vector<std::pair<const std::string*, const ToolStats*>> tools;
    // The vector holds pointers into the map, which is not changed while they are in use.
    for (const auto& [name, row] : tools_) tools.emplace_back(&name, &row);
    std::stable_sort(tools.begin(), tools.end(), [](auto& a, auto& b) { return a.second->calls > b.second->calls; });
    Value tool_rows = Value::array();
    for (const auto& [name, row] : tools) {
        Value r = Value::object();
        r["tool"] = *name;
        r["calls"] = row->calls;
        r["errors"] = row->errors;
        // A fraction, not a percentage: 1 error in 4 calls gives 0.25. The averages below are
        // integer divisions that drop the remainder, so 10 ms over 4 calls gives 2.
        r["errorRate"] = row->calls ? static_cast<double>(row->errors) / static_cast<double>(row->calls) : 0.0;
        r["avgMs"] = row->calls ? row->total_ms / row->calls : 0;
        r["p50Ms"] = percentile(row->window, 50);
        r["p95Ms"] = percentile(row->window, 95);
        r["maxMs"] = row->max_ms;
        r["avgBytes"] = row->calls ? row->total_bytes / row->calls : 0;
        r["lastAt"] = row->last;
        tool_rows.push_back(std::move(r));
    }
    out["tools"] = std::move(tool_rows);

    std::vector<std::pair<const std::string*, const ClientStats*>> clients;
    for (const auto& [name, row] : clients_) clients.emplace_back(&name, &row);
    std::stable_sort(clients.begin(), clients.end(),
                     [](auto& a, auto& b) { return a.second->calls > b.second->calls; });
    Value client_rows = Value::array();
    for (const auto& [name, row] : clients) {
        Value r = Value::object();
        r["client"] = *name;
        r["calls"] = row->calls;
        r["errors"] = row->errors;
        r["avgMs"] = row->calls ? row->total_ms / row->calls : 0;
        r["lastAt"] = row->last;
        client_rows.push_back(std::move(r));
    }
    out["clients"] = std::move(client_rows);
    return out;
}

// The pointer goes stale once the entry is trimmed or cleared, so use it before the next change to
// the log. Null means the id is not in the queue.
const LogEntry* CallLog::find(std::uint64_t id) const {
    for (const auto& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::string clip_text(const std::string& text) {
    std::size_t chars = char_count(text);
    if (chars <= clip_limit) return text;
    // A text of 50,003 characters keeps its first 50,000 and ends in "… (3 more characters)". The
    // result is thus slightly longer than the limit, and clipping it again would cut into this
    // suffix.
    return text.substr(0, prefix_bytes(text, clip_limit)) + "\u2026 (" + std::to_string(chars - clip_limit) +
           " more characters)";
}

// A value within the limit keeps its structure. A longer one becomes a string holding the start of
// its JSON, which as a rule no longer parses.
Value clip(const Value& value) {
    std::string text = common::json::dump(value);
    if (char_count(text) <= clip_limit) return value;
    return clip_text(text);
}

std::string iso_time(std::uint64_t ms) {
    // Days to civil date (Howard Hinnant's algorithm), proleptic Gregorian.
    std::int64_t days = static_cast<std::int64_t>(ms / 86400000);
    std::uint64_t rest = ms % 86400000;
    // Moves day 0 to 1 March of year 0, so that the leap day falls at the end of a counted year.
    // For ms = 0 this gives 719468, hence era 4, day 135080 of the era and year 369 of it: 1969,
    // day 306.
    days += 719468;
    // The input is unsigned, so the day count is never negative and plain division rounds the
    // right way.
    std::int64_t era = days / 146097;
    std::int64_t doe = days - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 gives (5 * 306 + 2) / 153 = 10, which becomes January,
    // day 1.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, so 1969 becomes
    // 1970 here.
    if (month <= 2) ++year;
    char out[96];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%03lluZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<unsigned long long>(rest / 3600000), static_cast<unsigned long long>(rest / 60000 % 60),
                  static_cast<unsigned long long>(rest / 1000 % 60), static_cast<unsigned long long>(rest % 1000));
    return out;
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace agent::traffic
