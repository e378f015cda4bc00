// bridge_state.cpp — what the settings window and the traffic export read of the Bridge: one snapshot each, built
// under the Bridge's lock and handed out as text, so nothing that reads it holds the lock. The window's state is
// written piece by piece rather than built as a tree of values: it holds up to a thousand log summaries and is
// asked for once a second.
//
// The window's state lists the log newest first in summary form (no payloads); the export holds every entry in
// full, oldest first, each redacted when asked. Both describe the page the same way: not loaded reads as not
// ready, switched off and locked.
#include "agent/bridge.h"
#include "common/build_settings.h"

namespace agent::bridge {

std::string Bridge::ui_state() {
    std::lock_guard guard(lock_);
    Value head = Value::object();
    head["enabled"] = page_ && page_->tolvo_ready && page_->switched_on;
    head["recording"] = settings_.record_payloads;
    Value tolvo = Value::object();
    tolvo["loaded"] = page_.has_value();
    tolvo["ready"] = page_ && page_->tolvo_ready;
    tolvo["switchedOn"] = page_ && page_->switched_on;
    tolvo["locked"] = !page_ || page_->locked;
    tolvo["tools"] = page_ ? page_->tools.size() : 0;
    head["tolvo"] = std::move(tolvo);
    head["sessions"] = sessions_locked();
    head["allowed"] = settings::allowed_json(settings_.allowed);

    const auto& entries = log_.entries();
    std::string out;
    out.reserve(256 * entries.size() + 4096);
    common::json::append(out, head);
    out.back() = ',';
    out += "\"log\":[";
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it != entries.rbegin()) out += ',';
        it->write_summary(out);
    }
    out += "],\"stats\":";
    common::json::append(out, log_.stats());
    out += '}';
    return out;
}

std::string Bridge::export_log(bool ndjson, bool redact) {
    std::lock_guard guard(lock_);
    const auto& entries = log_.entries();
    if (ndjson) {
        std::string out;
        for (const auto& entry : entries)
            out += common::json::dump(redact ? entry.redacted().json() : entry.json()) + "\n";
        return out;
    }
    Value out = Value::object();
    out["exportedAt"] = traffic::iso_time(traffic::now_ms());
    Value app = Value::object();
    app["name"] = "Tolvo Desktop";
    app["version"] = build_settings::version;
    app["os"] = "linux";
    app["arch"] = build_settings::architecture;
    out["app"] = std::move(app);
    out["redacted"] = redact;
    out["recording"] = settings_.record_payloads;
    out["accessEnabled"] = page_ && page_->tolvo_ready && page_->switched_on;
    Value tolvo = Value::object();
    tolvo["loaded"] = page_.has_value();
    tolvo["switchedOn"] = page_ && page_->switched_on;
    tolvo["locked"] = !page_ || page_->locked;
    Value tools = Value::array();
    if (page_) {
        for (const auto& tool : page_->tools) tools.push_back(tool.name);
    }
    tolvo["tools"] = std::move(tools);
    out["tolvo"] = std::move(tolvo);
    out["sessions"] = sessions_locked();
    out["stats"] = log_.stats();
    Value list = Value::array();
    for (const auto& entry : entries) list.push_back(redact ? entry.redacted().json() : entry.json());
    out["entries"] = std::move(list);
    return out.dump(2, ' ', false, Value::error_handler_t::replace);
}

}  // namespace agent::bridge
