// context.h — the generated application context: configuration, package information and command permissions.
//
// Built once by the context thread at start. The 57 page commands fall into two disjoint lists: the 45 that only
// window "main" may call and the 12 that only the agent windows ("agent-settings", "agent-pairing-*") may call;
// both capabilities apply to the application's own content only. Nothing else of the window shell or its
// facilities is granted, except the notification facility's permission query, to window "main".
#pragma once

#include "platform/context.h"

#include <span>
#include <string_view>

namespace app::context {

std::span<const std::string_view> main_commands();      // 45
std::span<const std::string_view> agent_ui_commands();  // 12

platform::Context generate();

}  // namespace app::context
