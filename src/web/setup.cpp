#include "web/setup.h"

#include "common/spawn.h"
#include "web/hosted.h"
#include "web/ota.h"
#include "web/shell_update.h"

#include <thread>

namespace web {
namespace {

constexpr auto hourly = std::chrono::seconds(3600);

// Sleeps first, so the first checks run an hour after start; then checks on every pass, for the life of the
// process: the web build (not while the needs-update page shows), then the desktop program.
void hourly_update_thread(platform::App* app, std::shared_ptr<ota::Ota> ota) {
    for (;;) {
        std::this_thread::sleep_for(hourly);
        if (app->state<web_root::ActiveWeb>()->running_build()) web_root::check_for_web_update(*app, *ota);
        shell_update::check(*app, false);
    }
}

}  // namespace

std::shared_ptr<web_root::ActiveWeb> setup_builds(platform::App& app, const platform::Folders& folders,
                                                  const BuildOptions& options) {
    auto ota = std::make_shared<ota::Ota>(folders.data, folders.cache, folders.resources / "tolvo",
                                          options.update_config, options.transfer);
    auto active = web_root::init(*ota, options.boot_timeout);
    app.manage(active);
    app.manage(ota);
    common::spawn_detached("hourly updates", [&app, ota] { hourly_update_thread(&app, ota); });
    return active;
}

void setup_boot_watch(platform::App& app) {
    web_root::watch_boot(app);
    // No build reaches the data's minimum: the window shows the needs-update page at once while the relaunch
    // thread downloads one and then reloads it.
    if (app.state<web_root::ActiveWeb>()->download_at_start) web_root::relaunch(app);
}

void setup_hosted(platform::App& app, const BuildOptions& options) {
    app.manage(std::make_shared<hosted::HostedRequests>(options.hosted_timeout));
}

}  // namespace web
