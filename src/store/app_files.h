// app_files.h — the application file area: the page's own large files in the folder "AppFiles".
//
// One request frame carries one operation: its JSON header names it in "op" and holds its arguments, and only
// "write" uses the body. Paths are relative to the area, parts separated by "/", each part made of ASCII letters,
// digits, ".", "_" and "-", the first part not "." and no part ".."; a "." part further on names the same folder.
// Files are written in pieces: "create" gives the file its final length (zeros until written) and keeps it open,
// "write" puts bytes at an offset, "finish" flushes and closes, "abort" closes and deletes. The open files are held
// under one lock, from "create" until "finish", "abort", "remove" or a "removeDir" that covers them.
//
// Every file is reached by a descriptor walk from the area's folder (common/beneath.h): a symbolic link
// that leads out of the area is refused, also one put in place while a request runs. The folder itself is made on
// demand, by "create" and "free". `call` runs on the blocking pool; any number of calls may run at once.
#pragma once

#include "common/fd.h"
#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_files {

class AppFiles {
public:
    // Touches no file.
    explicit AppFiles(std::filesystem::path root);
    ~AppFiles();
    AppFiles(const AppFiles&) = delete;
    AppFiles& operator=(const AppFiles&) = delete;

    // One operation: the reply header (JSON null unless the operation answers a value) and the reply body (the
    // bytes of "read", else empty). Failures are the module's texts ("app files: …") or the system's error text.
    Result<std::pair<common::json::Value, std::string>> call(const common::json::Value& header, std::string_view body);

    const std::filesystem::path& root() const { return root_; }

private:
    using Reply = Result<std::pair<common::json::Value, std::string>>;
    using Parts = std::vector<std::string>;

    Reply dispatch(const std::string& op, const common::json::Value& header, std::string_view body);
    Reply read(const Parts& parts, const std::string& path, std::uint64_t offset, std::uint64_t length) const;
    Reply size(const Parts& parts) const;
    Reply list(const Parts& parts, const std::string& prefix) const;
    Reply free() const;
    Reply create(const Parts& parts, const std::string& path, std::uint64_t size);
    Reply write(const Parts& parts, std::uint64_t at, std::string_view bytes);
    Reply finish(const Parts& parts);
    Reply remove(const Parts& parts, const std::string& path);
    Reply remove_dir(const Parts& parts, const std::string& dir);

    // Closes and forgets the open file of that path, if any.
    void drop_open(const std::string& key);

    std::filesystem::path root_;
    std::mutex open_lock_;
    std::map<std::string, common::Fd> open_;  // path with its "." parts left out -> its descriptor
};

// Free bytes for an unprivileged user on the file system that holds `folder` (f_bavail times f_frsize), or none when
// the file system cannot tell.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

}  // namespace app_files
