// setup.h — the set-up steps of web delivery, which the setup hook calls in its order.
//
// `setup_builds` runs first: it creates `Ota` over the data, cache and resource folders, chooses the build to
// serve (`ActiveWeb`), registers both as managed state and starts the hourly update thread. `setup_boot_watch`
// runs once the main window exists: it starts the boot watchdog of a downloaded build, and the download when no
// build reaches the data's minimum. `setup_hosted` runs before the main window is made. Main thread, before the
// first window shows.
#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "web/download.h"
#include "web/manifest.h"
#include "web/web_root.h"

#include <chrono>
#include <memory>
#include <optional>

namespace web {

struct BuildOptions {
    std::optional<ota::UpdateConfig> update_config;  // web updates; none: off
    ota::Transfer transfer;                          // how update transfers are made
    std::chrono::milliseconds boot_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds hosted_timeout = std::chrono::seconds(30);  // for the page to answer a hosted request
};

std::shared_ptr<web_root::ActiveWeb> setup_builds(platform::App& app, const platform::Folders& folders,
                                                  const BuildOptions& options);
void setup_boot_watch(platform::App& app);
// Registers the empty table of hosted-application requests (`HostedRequests`).
void setup_hosted(platform::App& app, const BuildOptions& options);

}  // namespace web
