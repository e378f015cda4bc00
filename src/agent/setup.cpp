#include "agent/setup.h"

#include "agent/server.h"
#include "platform/ui.h"

namespace agent {
namespace {

// Window "main" is reached only on the main thread; the gateway's callers are on every thread, so each use is posted.
bridge::Shell window_shell(platform::App& app) {
    bridge::Shell shell;
    shell.eval_main = [&app](std::string script, std::function<void(bool)> delivered) {
        platform::ui::post([&app, script = std::move(script), delivered = std::move(delivered)] {
            auto window = app.window("main");
            if (window) window->eval(script);
            if (delivered) delivered(window != nullptr);
        });
    };
    shell.bring_to_front = [&app] {
        platform::ui::post([&app] {
            if (auto window = app.window("main")) window->present();
        });
    };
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
