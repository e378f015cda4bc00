// setup.h — the agent gateway's set-up step, which the setup hook calls after the boot watch: creates the Bridge
// over the application data folder (loading the allow list) with the agent windows as its window shell, registers
// it and an empty LastExport, and starts the socket server as a task of the run time. Only resolving the data folder
// can fail it; whatever happens to the socket later is logged and never ends start-up. Main thread, before the first
// window shows.
#pragma once

#include "agent/bridge.h"
#include "common/result.h"
#include "platform/app.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace agent {

struct Options {
    bridge::Timing timing;
    bridge::Approver approver;  // tests only: decides in place of the approval window
};

// The path of the last traffic export of this run.
struct LastExport {
    std::mutex lock;
    std::optional<std::filesystem::path> path;
};

Result<void> init(platform::App& app, const Options& options = {});

}  // namespace agent
