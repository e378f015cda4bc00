// unpack_fuzz.cpp — unpacking a web bundle's zip archive.
//
// Input: the archive's bytes. The destination lies a few folders deep in a temporary folder, among a finished
// build and other files, so that names climbing out with ".." land somewhere this target sees. Properties:
// whatever the archive holds, nothing outside the destination changes, and the destination holds only folders and
// regular files.
#include "support.h"
#include "web/unpack.h"

#include <cstdint>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// The folders stay for the whole run; each input starts from an absent destination.
struct Setting {
    fuzz::TempFolder archives;
    fuzz::TempFolder folder;
    fs::path destination = folder / "data/web/staging/files";
    std::map<std::string, std::string> before;

    Setting() {
        fuzz::put(folder / "data/web/builds/7/index.html", "<p>7</p>");
        fuzz::put(folder / "data/web/tolvo-state.json", "{}");
        fuzz::put(folder / "data/secret", "s");
        fs::create_directories(folder / "data/web/staging");
        before = fuzz::snapshot(folder.path(), destination);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Setting setting;
    const auto archive = setting.archives / "archive.zip";
    fuzz::put(archive, fuzz::text(data, size));

    (void)ota::unpack_zip(archive, setting.destination);

    check(fuzz::snapshot(setting.folder.path(), setting.destination) == setting.before);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(setting.destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto status = it->symlink_status();
        check(fs::is_directory(status) || fs::is_regular_file(status));
    }
    fs::remove_all(setting.destination);
    return 0;
}
