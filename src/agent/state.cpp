// state.cpp — `agent_ui_state`: the Bridge's snapshot, then the bridge program and the client overview.
#include "agent/state.h"

#include "agent/clients.h"
#include "agent/peer.h"
#include "agent/ui.h"
#include "common/text.h"

#include <sys/stat.h>

namespace agent {

common::json::Value agent_ui_state(bridge::Bridge& bridge) {
    using common::json::Value;
    Value out = bridge.ui_state();
    auto shim = shim_path();
    struct stat st {};
    Value described = Value::object();
    described["path"] = shim ? Value(common::utf8_lossy(shim->native())) : Value(nullptr);
    described["exists"] = shim && ::stat(shim->c_str(), &st) == 0;
    out["shim"] = std::move(described);
    out["clients"] = shim ? clients::overview(*shim) : Value::array();
    out["language"] = std::string(ui::text().language);
    return out;
}

}  // namespace agent
