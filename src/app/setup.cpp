/*
 * Turns the managed options into a running program and answers the main window's questions about
 * navigation and new windows. The hook first gets the folders, which the web builds, the language,
 * the stores and the exchange all take. State is set up next, then the window with its scripts and
 * callbacks, then the parts installed on the app. Each later step may count on the earlier ones,
 * so the order matters.
 */
#include "app/setup.h"

#include "agent/setup.h"
#include "app/keyboard.h"
#include "app/links.h"
#include "app/menu.h"
#include "app/options.h"
#include "app/shell_script.h"
#include "common/log.h"
#include "common/quote.h"
#include "platform/locale.h"
#include "services/dom_print.h"
#include "services/geolocation.h"
#include "services/overlays.h"
#include "services/setup.h"
#include "store/setup.h"
#include "web/hosted.h"
#include "web/setup.h"

#include <cstdlib>

namespace app::setup {

bool devtools_requested() {
    const char* value = std::getenv("TOLVO_DESKTOP_DEVTOOLS");
    if (!value) return false;
    std::string_view v = value;
    // A fixed set of six blanks, independent of the C locale. " 1\t" trims to "1" and passes; "1
    // 1" keeps its inner blank and fails.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v == "1";
}

bool main_frame_navigation_allowed(const std::string&) { return true; }

platform::NewWindowAnswer new_window(const platform::NewWindowRequest& request,
                                     const std::function<void(std::string)>& open) {
    if (!request.user_gesture) {
        static auto log = logging::target("tolvo_desktop_lib");
        log->warn("refused a new window that no user action asked for: {}", common::debug_quote(request.url));
        return platform::NewWindowAnswer::deny;
    }
    if (auto parsed = url::parse(request.url)) {
        if (auto link = links::external_link(*parsed)) open(std::move(*link));
    }
    return platform::NewWindowAnswer::deny;
}

Result<void> hook(platform::App& app) {
    auto folders = TRY(app.path().folders());
    // Dereferenced unchecked: an Options must have been managed before the hook is called, as run
    // does.
    const auto& options = *app.state<Options>();

    auto active = web::setup_builds(app, folders, options.web);
    // Has to precede native_shell_script and menu::install, which both read the language.
    locale::load(folders.data);
    static auto log = logging::target("tolvo_desktop_lib");
    // The level is tested first because the arguments of info would be worked out even when the
    // line is not logged, the channel lookup among them.
    if (log->should_log(spdlog::level::info)) {
        log->info("Tolvo shell {} ({} channel)", app.context().config.version, shell_update::channel(folders.data));
    }
    store::setup_stores(app, folders);
    web::setup_hosted(app, options.web);
    auto tiles = std::make_shared<web_tiles::WebTiles>();
    tiles->open = web_tiles::open_externally;
    tiles->history_stall = options.services.tile_history_stall;
    app.manage(tiles);
    services::setup_passkeys(app, options.services);

    platform::WindowConfig main;
    main.label = "main";
    main.title = "Tolvo";
    main.url = "tolvo://app/index.html";
    main.width = 1280;
    main.height = 860;
    main.min_width = 400;
    main.min_height = 500;
    main.navigation_allowed = main_frame_navigation_allowed;
    main.new_window = [](const platform::NewWindowRequest& request) {
        return new_window(request, web_tiles::open_externally);
    };
    main.devtools = devtools_requested();
    main.menu_bar = true;
    // The flag true keeps a script to the main frame, false runs it in every frame. The test
    // script is pushed ahead of the program's own every-frame scripts.
    main.scripts.push_back({native_shell_script(), true});
    if (!options.test_frame_script.empty()) main.scripts.push_back({options.test_frame_script, false});
    main.scripts.push_back({std::string(hosted::webrtc_blocker_js), false});
    main.scripts.push_back({std::string(web_tiles::page::tile_frame_js), false});
    // Boot reports count only from a page loaded since the last relaunch; the page's sockets and fetches end with it.
    main.committed = [active, &app] {
        active->page_epoch.store(active->epoch.load());
        services::new_document(app);
    };
    auto window = TRY(app.create_window(std::move(main)));
    if (devtools_requested()) window->open_inspector();

    keyboard::install(app);
    geolocation::install(app, options.services.location_source);
    dom_print::install(app);
    web::setup_boot_watch(app);
    TRY(agent::init(app, options.agent));
    // A failure here is only logged and the start goes on, unlike the steps in TRY, which end the
    // hook.
    if (auto installed = menu::install(app); !installed) log->error("menu entries failed: {}", installed.error());
    store::setup_exchange(app, folders, options.folder_picker);
    if (options.started) options.started(app);
    return {};
}

}  // namespace app::setup
