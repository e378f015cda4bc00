// unpack_fuzz.cpp — unpacking a web bundle's zip archive.
//
// Input: an archive's bytes (they begin "PK"), or else a list of entries from which this target writes the archive,
// so that the names and kinds of entries get fuzzed rather than a zip's checksums: one entry a line, an octal Unix
// mode, a space, the name, and optionally " -> " and the content (a link's target; else the content is the name),
// as in "100644 a/b.txt", "40755 dir/", "120777 link -> ../../secret".
//
// The destination lies a few folders deep in a temporary folder, among a finished build and other files, so that
// names climbing out with ".." land somewhere this target sees. Properties: whatever the archive holds, nothing
// outside the destination changes, and the destination holds only folders and regular files.
#include "support.h"
#include "web/unpack.h"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// Writes the archive that the entry list describes; an entry libzip refuses (a name given twice) is left out.
void write_archive(const fs::path& file, std::string_view list) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) fuzz::broken("zip_open");
    std::deque<std::string> contents;  // libzip reads them at zip_close; a deque never moves them
    while (!list.empty()) {
        auto end = list.find('\n');
        auto line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto mode = std::strtoul(std::string(line.substr(0, space)).c_str(), nullptr, 8);
        auto name = line.substr(space + 1);
        auto content = name;
        if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
            content = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
        contents.emplace_back(content);
        zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            continue;
        }
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
    }
    if (zip_close(archive) != 0) zip_discard(archive);
}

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
    const auto input = fuzz::text(data, size);
    fs::remove(archive);
    if (input.starts_with("PK")) {
        fuzz::put(archive, std::string(input));
    } else {
        write_archive(archive, input);
    }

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
