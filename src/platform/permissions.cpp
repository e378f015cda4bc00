/*
 * Decides whether a page command may run. The define and add calls fill the tables; shell_refusal
 * then classifies the request's origin as local or not, asks decide, and turns the answer into a
 * refusal text or nothing. Capabilities refer to permissions by identifier, looked up only when
 * deciding, so the two can be added in either order.
 */
#include "platform/permissions.h"

namespace platform {

std::string Permissions::identifier_of(std::string_view command) {
    std::string id(command);
    for (auto& c : id)
        if (c == '_') c = '-';
    return id;
}

// Names that differ only in '_' and '-' share identifiers, so defining the second replaces the
// first's permissions.
void Permissions::define_command(const std::string& command) {
    auto id = identifier_of(command);
    permissions_["allow-" + id] = {command, true};
    permissions_["deny-" + id] = {command, false};
    commands_.insert(command);
}

void Permissions::define_allow(const std::string& identifier, const std::string& command) {
    permissions_[identifier] = {command, true};
    commands_.insert(command);
}

void Permissions::add_capability(Capability capability) { capabilities_.push_back(std::move(capability)); }

bool Permissions::label_matches(std::string_view pattern, std::string_view label) {
    // Classic wildcard match with backtracking to the last '*'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // The last '*' takes one more character and the rest is tried again: for "a*b" on
            // "acbc" it grows over "c", "cb" and "cbc", and the 'b' left over makes the match
            // fail.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Decision Permissions::decide(std::string_view command, std::string_view window_label, std::string_view webview_label,
                             bool local_content) const {
    if (!commands_.contains(command)) return Decision::unknown_command;
    bool allowed = false;
    for (const auto& cap : capabilities_) {
        if (cap.local_only && !local_content) continue;
        bool matches = false;
        // One matching pattern in either list is enough; a capability with both lists empty
        // matches nothing.
        for (const auto& w : cap.windows) matches = matches || label_matches(w, window_label);
        for (const auto& w : cap.webviews) matches = matches || label_matches(w, webview_label);
        if (!matches) continue;
        for (const auto& id : cap.permissions) {
            auto it = permissions_.find(id);
            if (it == permissions_.end() || it->second.command != command) continue;
            // A deny ends the search at once, while a grant is only noted, since a later
            // capability may still deny.
            if (!it->second.allow) return Decision::not_allowed;
            allowed = true;
        }
    }
    return allowed ? Decision::admitted : Decision::not_allowed;
}

bool is_local_origin(std::string_view origin, std::span<const std::string> local_schemes) {
    auto sep = origin.find("://");
    // An origin without a scheme separator, such as "null", counts as not local.
    if (sep == std::string_view::npos) return false;
    auto scheme = origin.substr(0, sep);
    for (const auto& s : local_schemes)
        if (s == scheme) return true;
    return false;
}

std::optional<std::string> shell_refusal(const Permissions& permissions, std::span<const std::string> local_schemes,
                                         std::string_view command, std::string_view label,
                                         std::optional<std::string_view> origin) {
    // Comes before the lookup, so without an origin even an unknown command gets this text.
    if (!origin || origin->empty()) return "not allowed";
    switch (permissions.decide(command, label, label, is_local_origin(*origin, local_schemes))) {
        case Decision::unknown_command: return "Command " + std::string(command) + " not found";
        case Decision::not_allowed: return "not allowed";
        case Decision::admitted: break;
    }
    return std::nullopt;
}

}  // namespace platform
