#include "app/setup.h"

#include "app/keyboard.h"
#include "app/links.h"
#include "app/locale.h"
#include "app/options.h"
#include "app/shell_script.h"
#include "common/log.h"
#include "store/app_files.h"
#include "store/exchange.h"
#include "store/stores.h"
#include "web/ota.h"
#include "web/web_root.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace app::setup {
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib");
    return logger;
}

constexpr auto hourly = std::chrono::seconds(3600);

// Sleeps first, so the first checks run an hour after start; then checks on every pass, for the life of the
// process. The web and desktop checks join here with their subsystems.
void hourly_update_thread(platform::App* app, std::shared_ptr<ota::Ota> ota) {
    for (;;) {
        std::this_thread::sleep_for(hourly);
        if (app->state<web_root::ActiveWeb>()->running_build()) web_root::check_for_web_update(*app, *ota);
    }
}

}  // namespace

bool devtools_requested() {
    const char* value = std::getenv("TOLVO_DESKTOP_DEVTOOLS");
    if (!value) return false;
    std::string_view v = value;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v == "1";
}

bool main_frame_navigation_allowed(const std::string&) { return true; }

platform::NewWindowAnswer new_window(const std::string& text) {
    if (auto parsed = url::parse(text)) {
        if (auto link = links::external_link(*parsed)) web_tiles::open_externally(*link);
    }
    return platform::NewWindowAnswer::deny;
}

Result<void> hook(platform::App& app) {
    auto data = app.path().app_data_dir();
    if (!data) return common::fail(data.error());
    auto cache = app.path().app_cache_dir();
    if (!cache) return common::fail(cache.error());
    auto resources = app.path().resource_dir();
    if (!resources) return common::fail(resources.error());
    auto bundled = *resources / "tolvo";

    const auto& options = *app.state<Options>();
    auto ota = std::make_shared<ota::Ota>(*data, *cache, bundled, options.update_config, options.transfer);
    auto active = web_root::init(*ota, options.boot_timeout);
    app.manage(active);
    app.manage(ota);

    try {
        std::thread(hourly_update_thread, &app, ota).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::exit(101);
    }

    auto language_folder = app.path().app_data_dir();
    if (!language_folder) return common::fail(language_folder.error());
    locale::load(*language_folder);

    auto stores = app.path().app_data_dir();
    if (!stores) return common::fail(stores.error());
    log()->info("DremmoDB stores in {}", (*stores / "SQLite").string());
    app.manage(std::make_shared<store::Stores>(*stores / "SQLite"));
    auto files = app.path().app_data_dir();
    if (!files) return common::fail(files.error());
    app.manage(std::make_shared<app_files::AppFiles>(*files / "AppFiles"));

    platform::WindowConfig main;
    main.label = "main";
    main.title = "Tolvo";
    main.url = "tolvo://app/index.html";
    main.width = 1280;
    main.height = 860;
    main.min_width = 400;
    main.min_height = 500;
    main.navigation_allowed = main_frame_navigation_allowed;
    main.new_window = new_window;
    main.devtools = devtools_requested();
    main.scripts.push_back({native_shell_script(), true});
    // Boot reports count only from a page loaded since the last relaunch.
    main.committed = [active] { active->page_epoch.store(active->epoch.load()); };
    auto window = app.create_window(std::move(main));
    if (!window) return common::fail(window.error());
    if (devtools_requested()) (*window)->open_inspector();
    keyboard::install(app);
    web_root::watch_boot(app);
    // No build reaches the data's minimum: the window shows the needs-update page at once while the relaunch
    // thread downloads one and then reloads it.
    if (active->download_at_start) web_root::relaunch(app);
    auto exchange_folders = exchange::init(app);
    if (!exchange_folders) return exchange_folders;
    if (options.folder_picker) app.state<exchange::ExchangeFolders>()->set_picker(options.folder_picker);
    return {};
}

}  // namespace app::setup
