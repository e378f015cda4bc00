/*
 * Asks the gate about an invoke and then either refuses it or moves it on to the dispatcher with
 * the command table.
 */
#include "app/ipc.h"

#include "app/commands.h"
#include "app/gate.h"
#include "common/log.h"
#include "ipc/dispatch.h"

namespace app::invoke {

bool handle(platform::App& app, platform::Invoke invoke, platform::InvokeResolver resolver) {
    // The request only holds views into invoke, so it must not be used after invoke is moved
    // below. A missing main frame URL counts as not local.
    gate::Request request{invoke.command, invoke.window_label, invoke.origin,
                          invoke.main_frame_url && app.is_local_origin(*invoke.main_frame_url)};
    if (!gate::ipc_permitted(request)) {
        static auto log = logging::target("tolvo_desktop_lib");
        if (log->should_log(spdlog::level::warn)) {
            std::optional<std::string_view> url;
            if (invoke.webview_url) url = *invoke.webview_url;
            log->warn("{}", gate::refusal_line(invoke.command, invoke.origin, url));
        }
        resolver.fail_text("not allowed");
        // A refusal has been answered, so it counts as handled.
        return true;
    }
    return ipc::dispatch(commands::table(), app, std::move(invoke), std::move(resolver));
}

}  // namespace app::invoke
