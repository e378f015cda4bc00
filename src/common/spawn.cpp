/*
 * Starts a named, detached thread that owns its name and work, or ends the process.
 */
#include "common/spawn.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace common {

void spawn_detached(std::string name, std::function<void()> work) {
    // pthread_setname_np refuses a longer name instead of cutting it, so the cut is made here.
    name.resize(std::min<std::size_t>(name.size(), 15));
    try {
        std::thread([name = std::move(name), work = std::move(work)] {
            pthread_setname_np(pthread_self(), name.c_str());
            work();
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::exit(101);
    }
}

}  // namespace common
