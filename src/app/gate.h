// gate.h — the IPC gate: the second check of every page command, after the window shell's permissions.
//
// The twelve agent window commands (by exact name) are admitted only from window "agent-settings" or a window
// whose label begins with "agent-pairing-", with the Origin "tolvoagent://localhost"; every other name, known or
// not, only from window "main" with the Origin "tolvo://app". Comparisons are byte-exact. An Origin header that
// holds a byte other than visible ASCII or tab counts as no Origin. Either way the sending web view's main frame
// must show the application's own content: a page of the application framed by a web site keeps its Origin, but
// the site must not drive its commands. Main thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gate {

struct Request {
    std::string_view command;
    std::string_view label;
    std::optional<std::string_view> origin;  // the raw header value, when there is one
    bool local_main_frame = false;  // the web view's main frame shows a page of one of the application's schemes
};

bool is_agent_window_command(std::string_view command);
bool ipc_permitted(const Request& request);

// The warning line of a refusal: "refused IPC {} (Origin header {:?}, window at {:?})".
std::string refusal_line(std::string_view command, std::optional<std::string_view> origin,
                         std::optional<std::string_view> url);

}  // namespace gate
