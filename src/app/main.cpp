// main.cpp — the entry of tolvo-desktop. The program has no command line: configuration comes from environment
// variables and from files in the application data folder.
#include "app/run.h"

#include <malloc.h>

int main() {
    // One malloc arena for every thread. The large passing structures of the shell (a store frame's parsed header,
    // a reply) are built on whichever pool thread takes the call; with an arena per thread such a thread often
    // starts from memory it has never touched, and pays for every page of it. Measured on a 10,000-entry store
    // write: parsing its 3 MB header took 22-26 ms with per-thread arenas and 12-14 ms with one.
    mallopt(M_ARENA_MAX, 1);
    app::run();
    return 0;
}
