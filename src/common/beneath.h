// beneath.h — reaching files inside one root folder by descriptors, so that no path can leave it.
//
// The private file area, the exchange folders and the content scheme all take paths from the page and must never
// touch anything outside their folder, not even when a symbolic link inside is changed while a request runs. So a
// path is never joined to the root as text and opened later: `walk` opens the root once and then each part with
// openat and O_NOFOLLOW from the descriptor of the folder before it. A symbolic link met on the way is read and its
// target walked in the same way: a relative target from the folder that holds the link, an absolute one only when it
// names a place inside the root's canonical path. A ".." that would climb above the root, or an absolute target
// elsewhere, stops the walk as `outside`. A link swapped in after a check is caught by the next openat, which never
// follows it.
//
// Also here: removing a folder tree by descriptors without following links. Stateless; any thread.
#pragma once

#include "common/fd.h"
#include "common/result.h"

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common::beneath {

struct Root {
    Fd fd;             // O_PATH descriptor of the folder
    std::string path;  // its canonical path, against which absolute link targets are judged
};

// Opens a root folder, following links in the given path (the caller chose it, the page did not).
Result<Root, std::error_code> open_root(const std::filesystem::path& folder);

// Why a walk stopped short.
struct Stop {
    bool outside = false;  // a link or a ".." led out of the root
    std::error_code code;  // otherwise the system's error
};

// Where a walk ended.
struct Node {
    Fd parent;          // O_PATH descriptor of the folder that holds the last part (none when it is the root)
    std::string name;   // the last part's name there; empty when it was reached as a folder through "." or ".."
    Fd fd;              // O_PATH descriptor of the last part; none when it does not exist (see `missing_last`)
    struct stat st {};  // of `fd`
};

struct WalkOptions {
    bool follow_last = true;    // a link as the last part is followed (else the node is the link itself)
    bool make_folders = false;  // missing folders before the last part are created (mode 0777 before the umask)
    bool missing_last = false;  // a missing last part is a node without `fd` rather than ENOENT
};

// Walks `parts` (no part empty or containing "/") from the root. "." parts name the same folder.
Result<Node, Stop> walk(const Root& root, std::span<const std::string> parts, WalkOptions options = {});

// Opens the node's file itself (not O_PATH): openat on its folder with O_NOFOLLOW, so a link put in its place since
// the walk is refused rather than followed. The caller checks what it got with fstat.
Result<Fd, std::error_code> open_node(const Node& node, int flags, mode_t mode = 0666);

// The names in a folder, "." and ".." left out, in the order the system lists them. `dir` may be O_PATH.
Result<std::vector<std::string>, std::error_code> entries(int dir);

// Removes `name` inside `parent` with everything below it; links are removed, never followed. A name that is gone
// already (also while removing) is not an error.
std::error_code remove_tree(int parent, const std::string& name);

}  // namespace common::beneath
