#include "agent/setup.h"

#include "agent/server.h"
#include "agent/ui.h"
#include "platform/ui.h"

namespace agent {
namespace {

// Windows are reached only on the main thread; the gateway's callers are on every thread, so each use is posted,
// in the order the gateway asks: a window opened and at once closed again is opened, then closed.
bridge::Shell window_shell(platform::App& app) {
    bridge::Shell shell;
    shell.eval_main = [&app](std::string script, std::function<void(bool)> delivered) {
        platform::ui::post([&app, script = std::move(script), delivered = std::move(delivered)] {
            auto window = app.window("main");
            if (window) window->eval(script);
            if (delivered) delivered(window != nullptr);
        });
    };
    // Tool calls come from tasks on the main loop (where connections are served) and start at once there.
    shell.call_main = [&app](std::string body, std::string request, std::function<void(bool)> delivered) {
        auto call = [&app, body = std::move(body), request = std::move(request), delivered = std::move(delivered)] {
            auto window = app.window("main");
            if (window) window->call(body, {{"request", request}});
            if (delivered) delivered(window != nullptr);
        };
        if (platform::ui::is_main_thread()) {
            call();
        } else {
            platform::ui::post(std::move(call));
        }
    };
    shell.bring_to_front = [&app] { platform::ui::post([&app] { ui::bring_to_front(app); }); };
    shell.open_pairing = [&app](std::uint64_t session, const peer::ClientIdentity& client) {
        platform::ui::post([&app, session, client] { ui::open_pairing(app, session, client); });
    };
    shell.close_pairing = [&app](std::uint64_t session) {
        platform::ui::post([&app, session] { ui::close_pairing(app, session); });
    };
    shell.notify = [&app](std::string body) {
        platform::ui::post([&app, body = std::move(body)] { ui::notify(app, body); });
    };
    shell.text = [] { return ui::text(); };
    shell.keep_rendering = [&app](bool on) { platform::ui::post([&app, on] { rendering::keep_rendering(app, on); }); };
    return shell;
}

}  // namespace

Result<void> init(platform::App& app, const Options& options) {
    auto data = TRY(app.path().app_data_dir());
    auto gateway = std::make_shared<bridge::Bridge>(window_shell(app), data, options.timing, options.approver);
    app.manage(gateway);
    app.manage(std::make_shared<LastExport>());
    server::start(gateway);
    return {};
}

}  // namespace agent
