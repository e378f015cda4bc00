// state.cpp — `agent_ui_state`: the Bridge's snapshot, then the bridge program and the client overview.
#include "agent/state.h"

#include "agent/clients.h"
#include "agent/peer.h"
#include "agent/ui.h"
#include "common/text.h"

#include <sys/stat.h>

namespace agent {

std::string agent_ui_state(bridge::Bridge& bridge) {
    using common::json::Value;
    std::string out = bridge.ui_state();
    auto shim = shim_path();
    struct stat st {};
    Value rest = Value::object();
    Value described = Value::object();
    described["path"] = shim ? Value(common::utf8_lossy(shim->native())) : Value(nullptr);
    described["exists"] = shim && ::stat(shim->c_str(), &st) == 0;
    rest["shim"] = std::move(described);
    rest["clients"] = shim ? clients::overview(*shim) : Value::array();
    rest["language"] = std::string(ui::text().language);
    // The Bridge's object goes on with these members: its closing brace gives way to a comma.
    out.back() = ',';
    std::string tail = common::json::dump(rest);
    out.append(tail, 1);
    return out;
}

}  // namespace agent
