// web_root.h — the web build the main window runs, shared by the content scheme and the update checks.
//
// `WebRoot` is either a build or the needs-update state (the minimum build number the user's data requires and the
// error of the last attempt to get one). `ActiveWeb` holds the current one behind a read-write lock; readers take a
// copy with `current`, so a request is served from the root that was active when it arrived. The relaunch epoch and
// the boot-complete flag are lock-free.
#pragma once

#include "web/build.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

namespace web_root {

struct NeedsUpdate {
    std::uint64_t min_build = 0;
    std::optional<std::string> error;
};

using WebRoot = std::variant<ota::Build, NeedsUpdate>;

class ActiveWeb {
public:
    explicit ActiveWeb(WebRoot root) : root_(std::move(root)) {}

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

    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> boot_complete{false};

private:
    mutable std::shared_mutex lock_;
    WebRoot root_;
};

// Chooses the web build to run at start: the build that ships with the application when its folder holds
// "index.html", else the needs-update state. Logs the choice.
std::shared_ptr<ActiveWeb> init(const std::filesystem::path& bundled_folder);

}  // namespace web_root
