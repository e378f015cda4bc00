// state.h — the whole state the Agent Access window shows, fetched once a second by `agent_ui_state`.
//
// The gateway's part (switch, page, sessions, allowed programs, the log newest first, statistics) is one snapshot
// under the Bridge's lock; the bridge program's path, whether it exists, and the client overview (which reads
// seven configuration files) come after the lock is released, so a slow disk never holds up the sessions.
// Nothing is cached. Main thread (the command runs inline).
#pragma once

#include "agent/bridge.h"

#include <string>

namespace agent {

// The answer's compact JSON text: the Bridge's object, then shim, clients and language.
std::string agent_ui_state(bridge::Bridge& bridge);

}  // namespace agent
