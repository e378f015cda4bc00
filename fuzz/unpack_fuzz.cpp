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

// The tree stays for the whole run; each input starts from an absent destination.
struct Setting {
    fs::path tree = fuzz::run_folder() / "tree";
    fs::path destination = tree / "data/web/staging/files";
    std::map<std::string, std::string> before;

    Setting() {
        fuzz::put(tree / "data/web/builds/7/index.html", "<p>7</p>");
        fuzz::put(tree / "data/web/tolvo-state.json", "{}");
        fuzz::put(tree / "data/secret", "s");
        fs::create_directories(tree / "data/web/staging");
        before = fuzz::snapshot(tree, destination);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Setting setting;
    const auto archive = fuzz::run_folder() / "archive.zip";
    fuzz::put(archive, std::string(fuzz::text(data, size)));

    (void)ota::unpack_zip(archive, setting.destination);

    check(fuzz::snapshot(setting.tree, setting.destination) == setting.before);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(setting.destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto status = it->symlink_status();
        check(fs::is_directory(status) || fs::is_regular_file(status));
    }
    fs::remove_all(setting.destination);
    return 0;
}
