// app_files_fuzz.cpp — the application file area's requests.
//
// Input: requests in the line format of support.h, run in order on a fresh area that holds a file and three symbolic
// links leading out of it ("up" and "out" to a folder beside the area, "in/secret" to a file there). Properties: no
// request crashes or throws, and nothing outside the area appears, changes or goes, whatever the paths and links.
#include "store/app_files.h"
#include "support.h"

#include <cstdint>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzz::run_folder();
    static const auto area = folder / "data/AppFiles";
    static const auto before = [] {
        fuzz::put(folder / "data/outside/secret", "s");
        return fuzz::snapshot(folder, area);
    }();
    fuzz::put(area / "in/file.bin", "0123456789");
    fs::create_symlink("../outside", area / "up");
    fs::create_symlink(folder / "data/outside", area / "out");
    fs::create_symlink("../../outside/secret", area / "in/secret");
    {
        app_files::AppFiles files(area);
        for (const auto& [header, body] : fuzz::requests(fuzz::text(data, size), 32)) (void)files.call(header, body);
    }
    check(fuzz::snapshot(folder, area) == before);
    fs::remove_all(area);
    return 0;
}
