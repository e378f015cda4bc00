// tree_snapshot.h — a folder tree as text, to show that a refused request changed nothing on disk; with the two
// small file helpers the snapshot's users write their fixtures with.
//
// Every entry below the root, links not followed, maps to "dir", "link -> <target>" or "file: <content>", so a
// file written, a link swapped or a folder made all show up as a difference. For test executables only.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testing_support {

// Writes `bytes` as the whole file, making its folders first.
inline void put(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes; empty when it cannot be read.
inline std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The subtree `skip`, when given, is left out: what lies around a folder that a request may change.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root,
                                                   const std::filesystem::path& skip = {}) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return tree;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        auto relative = fs::relative(it->path(), root).string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[relative] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[relative] = "dir";
        } else {
            tree[relative] = "file: " + contents(it->path());
        }
    }
    return tree;
}

}  // namespace testing_support
