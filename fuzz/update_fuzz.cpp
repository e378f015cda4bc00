// update_fuzz.cpp — what the desktop update reads from outside: the release document, its minisign signature and
// key texts, versions, and the tar.gz archive.
//
// Properties: no reader throws; a release that reads has an https URL and a signature that reads; a version that
// reads compares equal to itself. The input is also unpacked as an archive into a folder a few levels deep in a
// temporary tree: whatever it holds, nothing outside that folder changes, and the folder ends with only folders
// and regular files.
#include "platform/updater.h"
#include "support.h"

#include <cstdint>
#include <map>
#include <string>

namespace fs = std::filesystem;
namespace updater = platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    if (auto release = updater::read_release(input); release && *release) {
        check((*release)->url.rfind("https://", 0) == 0);
        check(updater::Signature::parse((*release)->signature).ok());
    }
    static_cast<void>(updater::PublicKey::parse(input));
    static_cast<void>(updater::Signature::parse(input));
    if (auto version = updater::Version::parse(input)) check(updater::compare(*version, *version) == 0);

    static const fs::path tree = fuzz::run_folder() / "update-tree";
    static const fs::path destination = tree / "install" / "new";
    static const auto before = [] {
        fuzz::put(tree / "install/bin/tolvo-desktop", "old");
        fuzz::put(tree / "secret", "s");
        return fuzz::snapshot(tree, destination);
    }();
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directories(destination);
    static_cast<void>(updater::unpack(input, destination));
    check(fuzz::snapshot(tree, destination) == before);
    for (auto it = fs::recursive_directory_iterator(destination); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        check(fs::is_directory(status) || fs::is_regular_file(status));
    }
    return 0;
}
