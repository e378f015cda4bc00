// permissions.h — which window may call which page command.
//
// A permission identifier names exactly one command ("allow-store-call" admits "store_call", "deny-store-call"
// denies it). A capability lists window label patterns, web view label patterns ("*" matches any run of
// characters), whether it applies to local content only, and the permissions it grants. A request is admitted when
// some capability grants the command, matches the window or the web view, and applies to the page's context, and no
// capability that matches denies it. The store is filled once, before the application exists, and then only read,
// from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local_only = true;
    std::vector<std::string> permissions;
};

enum class Decision {
    admitted,
    unknown_command,  // no permission names it: "Command {} not found"
    not_allowed,      // known, but not granted to this caller: "not allowed"
};

class Permissions {
public:
    // Defines "allow-<id>" and "deny-<id>" for a command, where <id> is the name with '_' turned into '-'.
    void define_command(const std::string& command);
    // Defines one allow permission under an identifier of its own (the facilities' permissions).
    void define_allow(const std::string& identifier, const std::string& command);
    void add_capability(Capability capability);

    Decision decide(std::string_view command, std::string_view window_label, std::string_view webview_label,
                    bool local_content) const;

    static bool label_matches(std::string_view pattern, std::string_view label);
    static std::string identifier_of(std::string_view command);

private:
    struct Permission {
        std::string command;
        bool allow;
    };
    std::map<std::string, Permission, std::less<>> permissions_;
    std::set<std::string, std::less<>> commands_;
    std::vector<Capability> capabilities_;
};

// True when the Origin's scheme is one of the application's own URI schemes.
bool is_local_origin(std::string_view origin, std::span<const std::string> local_schemes);

// The shell's own checks of a page command before the application sees it: a request must carry an Origin, and
// the permission store must admit the command for the window and the page's context. The refusal text, or none
// when the request goes on to the invoke handler.
std::optional<std::string> shell_refusal(const Permissions& permissions, std::span<const std::string> local_schemes,
                                         std::string_view command, std::string_view label,
                                         std::optional<std::string_view> origin);

}  // namespace platform
