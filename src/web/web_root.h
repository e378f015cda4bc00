// web_root.h — the web build the main window runs, the boot watchdog and the relaunch.
//
// `WebRoot` is either a build or the needs-update state (the minimum build number the user's data requires and the
// error of the last attempt to get one). `ActiveWeb` holds the current one behind a read-write lock; readers take a
// copy with `current`, so a request is served from the root that was active when it arrived. A launch is numbered
// by `epoch` (1 at start, one more per relaunch); `booted` records whether the current launch confirmed its start,
// and `page_epoch` which launch the page now loaded in the main window belongs to, so a confirmation from a page
// of an earlier launch is not taken for the new one. Only the relaunch thread replaces the root after start, and
// relaunches asked for while one is under way join it instead of counting one more start.
#pragma once

#include "platform/app.h"
#include "web/build.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

namespace ota {
class Ota;
}

namespace web_root {

struct NeedsUpdate {
    std::uint64_t min_build = 0;
    std::optional<std::string> error;
};

using WebRoot = std::variant<ota::Build, NeedsUpdate>;

// "Downloaded build 7 (1.2) from /path" or "update required (data needs build 3): Some(\"error\")".
std::string describe(const WebRoot& root);

class ActiveWeb {
public:
    explicit ActiveWeb(WebRoot root, std::chrono::milliseconds boot_timeout = std::chrono::seconds(60))
        : boot_timeout(boot_timeout), root_(std::move(root)) {}

    WebRoot current() const {
        std::shared_lock guard(lock_);
        return root_;
    }
    // The build now served; none while the needs-update page is shown.
    std::optional<ota::Build> running_build() const {
        std::shared_lock guard(lock_);
        if (const auto* build = std::get_if<ota::Build>(&root_)) return *build;
        return std::nullopt;
    }
    void replace(WebRoot root) {
        std::unique_lock guard(lock_);
        root_ = std::move(root);
    }

    const std::chrono::milliseconds boot_timeout;  // how long a downloaded build may take to confirm its start
    std::atomic<std::uint64_t> epoch{1};
    std::atomic<bool> booted{false};
    std::atomic<std::uint64_t> page_epoch{0};
    std::atomic<bool> relaunching{false};
    bool download_at_start = false;  // set by init when no build reaches the data's minimum

private:
    mutable std::shared_mutex lock_;
    WebRoot root_;
};

// The launch choice at start. When no build reaches the data's minimum, the root is the needs-update page and
// `download_at_start` is set: the download then runs on the relaunch thread once the window exists, instead of
// holding up the window.
std::shared_ptr<ActiveWeb> init(ota::Ota& ota, std::chrono::milliseconds boot_timeout = std::chrono::seconds(60));

// The launch choice with a forced download when no build reaches the data's minimum. Never fails; blocking.
WebRoot choose(ota::Ota& ota);

// Starts the boot watchdog of the current launch when it serves a downloaded build.
void watch_boot(platform::App& app);
// Chooses again on a thread of its own, makes that the root and reloads the main window. Returns at once.
void relaunch(platform::App& app);
// The newest installed build this program can run that is newer than the one served (any, while the needs-update
// page is shown), after a check for a new one. Builds that failed to start are not offered. Blocking.
Result<std::optional<ota::Build>> newer_build_now(platform::App& app);
// Tells the page that a newer build is ready.
void announce_update(platform::App& app, const std::string& version);
// The background check, at most once per six hours; announces what it installs.
void check_for_web_update(platform::App& app, ota::Ota& ota);

}  // namespace web_root
