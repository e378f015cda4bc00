// setup.h — the peer node's place in start-up: the Dispatcher, registered as managed state before the event loop
// starts, with no node bound. Main thread.
#pragma once

#include "peer/mdns/engine.h"
#include "platform/app.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk {

struct Options {
    // How long a bind that is not LAN-only waits for a home relay before it goes on without one.
    std::chrono::milliseconds online_wait{std::chrono::seconds(8)};
    // The discovery engine's interfaces and timings (the product's defaults; the test program shortens them).
    mdns::Options mdns;
    // The test program only: relays of its own (empty: the build's four) and the CA of their certificates.
    std::vector<std::string> relays;
    std::filesystem::path extra_ca_file;
};

void manage(platform::Builder& builder, const Options& options);

}  // namespace zelk
