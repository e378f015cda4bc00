// options.h — what a run of the program is configured with: the product's built-in settings, or a test
// program's own. Registered as managed state by `run`, read by the setup hook.
#pragma once

#include "agent/setup.h"
#include "peer/setup.h"
#include "services/setup.h"
#include "store/exchange.h"
#include "web/setup.h"
#include "web/shell_update.h"

#include <functional>
#include <string>

namespace app {

struct Options {
    web::BuildOptions web;                 // web updates, their transfers and the boot time-out
    exchange::FolderPicker folder_picker;  // none: the GTK folder chooser
    agent::Options agent;                  // the gateway's time limits and, in tests, its approver
    // The desktop update: its endpoint base, the downloads site and the key; `run` fills an empty `fetch` (over
    // the web transfers' settings) and `open_link` (the system's handler).
    shell_update::Settings shell_update;
    services::Options services;     // in tests, the CA the page's fetches and sockets trust, the passkey answers
    zelk::Options peer;             // the peer node's online wait
    std::string test_frame_script;  // tests only: an every-frame script run before the program's own
    // Tests only: runs as the setup hook's last step, on the main thread (a test program's own probes).
    std::function<void(platform::App&)> started;

    // The built-in configuration: the update hosts, the site and the keys of the build settings.
    static Options product();
};

}  // namespace app
