/*
 * Decides which web build the main window serves, restarts the window on another build and tells
 * the page when an update was installed. The launch takes its choice from `init`, which leaves any
 * download to later; a relaunch uses `choose`, which may download first. Both put the result in
 * the shared ActiveWeb, whose epoch counts the starts. `watch_boot` waits for the page's boot
 * report and calls `relaunch` when it is missing, and `relaunch` ends by calling `watch_boot` for
 * the new start. Slow work runs on detached threads, while the window is used only in functions
 * posted to the UI.
 */
#include "web/web_root.h"

#include "common/json.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/spawn.h"
#include "platform/ui.h"
#include "web/ota.h"

#include <thread>

namespace web_root {
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::web_root");
    return logger;
}

// Six hours. Only the background check passes it; checks that must happen now pass no interval.
constexpr std::chrono::seconds web_check_interval{21600};

void eval_update_ready(platform::App& app, const std::string& version) {
    // The hook is called only when the page has defined it. Dumping the version as JSON quotes and
    // escapes it, so a '"' in it cannot end the string in the script.
    auto script = "window.__tolvoDesktopUpdateReady && window.__tolvoDesktopUpdateReady(" +
                  common::json::dump(common::json::Value(version)) + ");";
    // The script is captured by value because this function may have returned before the UI runs
    // it; `app` is a reference and must outlive the call.
    platform::ui::post([&app, script] {
        if (auto main = app.window("main")) main->eval(script);
    });
}

}  // namespace

std::string describe(const WebRoot& root) {
    if (const auto* build = std::get_if<ota::Build>(&root)) {
        return std::string(ota::to_string(build->source)) + " build " + std::to_string(build->number) + " (" +
               build->version + ") from " + build->folder.string();
    }
    const auto& needs = std::get<NeedsUpdate>(root);
    return "update required (data needs build " + std::to_string(needs.min_build) +
           "): " + (needs.error ? "Some(" + common::debug_quote(*needs.error) + ")" : std::string("None"));
}

// A failed choice is shown with its error and sets no download; a choice without a build sets
// `download_at_start`.
std::shared_ptr<ActiveWeb> init(ota::Ota& ota, std::chrono::milliseconds boot_timeout) {
    WebRoot root = NeedsUpdate{};
    bool download = false;
    auto choice = ota.prepare_launch();
    if (!choice) {
        log()->error("web build choice failed: {}", choice.error());
        root = NeedsUpdate{0, choice.error()};
    } else if (choice->build) {
        root = *choice->build;
    } else {
        root = NeedsUpdate{choice->min_web_build, std::nullopt};
        download = true;
    }
    logging::target("tolvo_desktop_lib")->info("serving Tolvo: {}", describe(root));
    auto active = std::make_shared<ActiveWeb>(std::move(root), boot_timeout);
    active->download_at_start = download;
    return active;
}

// The second prepare_launch is what notices a build the check has just installed. A failed check
// does not end the search: its error is reported only when there is still no build to run.
WebRoot choose(ota::Ota& ota) {
    auto first = ota.prepare_launch();
    if (!first) {
        log()->error("web build choice failed: {}", first.error());
        return NeedsUpdate{0, first.error()};
    }
    if (first->build) return *first->build;
    log()->warn("no web build is at least {} (the data's minimum), downloading one", first->min_web_build);
    std::optional<std::string> check_error;
    auto checked = ota.check_for_update(std::nullopt);
    if (!checked) check_error = checked.error();
    auto second = ota.prepare_launch();
    if (!second) return NeedsUpdate{first->min_web_build, second.error()};
    if (second->build) return *second->build;
    return NeedsUpdate{second->min_web_build, check_error};
}

void watch_boot(platform::App& app) {
    auto active = app.state<ActiveWeb>();
    auto build = active->running_build();
    if (!build || build->source != ota::BuildSource::Downloaded) return;
    // Taken before the thread starts, to tie the watchdog to this start. If it holds 3 and a
    // relaunch makes it 4 during the sleep, the watchdog does nothing.
    auto epoch = active->epoch.load(std::memory_order_acquire);
    common::spawn_detached("boot watchdog", [&app, active, epoch, number = build->number] {
        std::this_thread::sleep_for(active->boot_timeout);
        if (active->epoch.load(std::memory_order_acquire) == epoch && !active->booted.load(std::memory_order_acquire)) {
            log()->warn("web build {} did not report boot-complete, restarting", number);
            relaunch(app);
        }
    });
}

void relaunch(platform::App& app) {
    auto active = app.state<ActiveWeb>();
    // One relaunch at a time: a second request while one is under way would count one start twice.
    if (active->relaunching.exchange(true)) {
        log()->info("a relaunch is already under way");
        return;
    }
    common::spawn_detached("web relaunch", [&app, active] {
        auto root = choose(*app.state<ota::Ota>());
        log()->info("relaunching Tolvo: {}", describe(root));
        // The new root must be in place before the load is posted, or the page could come from the
        // old build. An old watchdog that wakes between the next two lines is harmless, as
        // `relaunching` is still set.
        active->replace(std::move(root));
        active->booted.store(false, std::memory_order_release);
        active->epoch.fetch_add(1, std::memory_order_acq_rel);
        platform::ui::post([&app, active] {
            if (auto main = app.window("main")) main->load("tolvo://app/index.html");
            // Cleared before the new watchdog starts, so that its own relaunch is not turned away.
            active->relaunching.store(false);
            watch_boot(app);
        });
    });
}

Result<std::optional<ota::Build>> newer_build_now(platform::App& app) {
    auto& ota = *app.state<ota::Ota>();
    auto checked = ota.check_for_update(std::nullopt);
    if (!checked) return common::fail(checked.error());
    auto failed = ota::read_state(ota.state_file()).failed_builds;
    std::vector<ota::Build> runnable;
    for (auto& b : ota.installed_builds()) {
        // A build recorded as failed is not offered again, even when it is the newest one
        // installed.
        if (std::find(failed.begin(), failed.end(), b.number) == failed.end()) runnable.push_back(std::move(b));
    }
    auto newest = ota::newest_runnable(runnable);
    if (!newest) return std::optional<ota::Build>();
    auto served = app.state<ActiveWeb>()->running_build();
    // With build 7 served, 7 or lower is no news. When no build is served, whatever was found
    // counts as newer.
    if (served && newest->number <= served->number) return std::optional<ota::Build>();
    return newest;
}

void announce_update(platform::App& app, const std::string& version) { eval_update_ready(app, version); }

// Only announces an installed build; the window keeps its present one. A failed check is logged
// and changes nothing here.
void check_for_web_update(platform::App& app, ota::Ota& ota) {
    auto checked = ota.check_for_update(web_check_interval);
    if (!checked) {
        log()->warn("web update check failed: {}", checked.error());
        return;
    }
    if (*checked) {
        log()->info("web update installed: build {} ({})", (*checked)->number, (*checked)->version);
        eval_update_ready(app, (*checked)->version);
    }
}

}  // namespace web_root
