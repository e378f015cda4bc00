// spawn.h — a plain thread that is never joined, named for ps and debuggers.
//
// The program has no shutdown sequence: such threads end with the process. A thread the system refuses to start is
// a fatal error, as for every thread of the program: "failed to spawn thread" on the standard error stream and
// status 101. Linux keeps the first 15 bytes of a name.
#pragma once

#include <functional>
#include <string>

namespace common {

void spawn_detached(std::string name, std::function<void()> work);

}  // namespace common
