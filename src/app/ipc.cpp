#include "app/ipc.h"

#include "common/log.h"

#include <nlohmann/json.hpp>

namespace app::ipc {

void handle(platform::App&, platform::Invoke invoke, platform::InvokeResolver resolver) {
    static auto log = logging::target("tolvo_desktop_lib::ipc");
    auto quoted = [](const std::string& s) {
        return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // No command is carried out yet: each joins the dispatch table with the code behind it.
    log->debug("invoke {} from window {} (Origin {}), {} {} bytes", quoted(invoke.command),
               quoted(invoke.window_label), quoted(invoke.origin), invoke.body.size(),
               invoke.bytes_body ? "raw" : "JSON");
    resolver.fail_text("Command " + invoke.command + " not found");
}

}  // namespace app::ipc
