// boot_state_fuzz.cpp — the boot-state file.
//
// Input: the file's bytes. Properties: reading never throws (it falls back to the empty state); the state read,
// written again, reads back equal, and writing that gives the very same bytes.
#include "support.h"
#include "web/boot_state.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzz::run_folder() / ota::state_file_name;
    fuzz::put(file, std::string(fuzz::text(data, size)));

    const auto state = ota::read_state(file);
    check(ota::write_state(file, state).ok());
    const auto written = fuzz::contents(file);
    const auto again = ota::read_state(file);
    check(again == state);
    check(ota::write_state(file, again).ok());
    check(fuzz::contents(file) == written);
    return 0;
}
