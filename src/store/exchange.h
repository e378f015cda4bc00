// exchange.h — the exchange folders: one folder on disk per identity, through which files pass between the web
// application and the rest of the computer.
//
// An identity id is the page's opaque name of an identity: 1 to 200 bytes of UTF-8 with no control character
// (U+0000 to U+001F, U+007F to U+009F). The user picks each identity's folder; the list is kept in
// "exchange-folders.json" in the application data folder, one JSON object whose members map ids to folder paths,
// in the byte order of the ids, pretty-printed with two spaces:
//     {
//       "id-1": "/home/user/Exchange"
//     }
// The file is written whole to "exchange-folders.json.tmp", created new with mode 0600, and renamed over the list,
// so the list is never readable by others and never half written. A list that is missing or wrong in any part reads
// as empty.
//
// Layout of an exchange folder: the user's files at the top level, listed and read only; the program's files below
// "tolvo-out", as tolvo-out/<id>/<name>, created new and never overwritten; only whole tolvo-out/<id> folders are
// removed. Paths from the page have 1 to 4 parts, "/" and "\" both separating them. Every file is reached by a
// descriptor walk from the folder (common/beneath.h), so no path or link leads out of it.
//
// Threads: `ExchangeFolders` may be used from any thread (one lock, held for short steps and while the list file is
// written). The file operations run on the blocking pool and hold no lock. The folder picker runs on the main thread.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

// Larger files are refused by `read`: a read answers the whole file in one frame.
inline constexpr std::uint64_t read_limit = 52'428'800;

// Nothing, or "invalid identity id".
Result<void> check_identity(std::string_view identity_id);

// The FolderInfo the page receives: {"name": last component, "path": the whole path, "available": whether it is a
// folder now (links followed)}; invalid UTF-8 shown as U+FFFD.
common::json::Value info(const std::filesystem::path& folder);

// What the folder picker ends with: the chosen folder, none when the user cancelled, or a failure when the picker
// ended without an answer.
using PickAnswer = Result<std::optional<std::filesystem::path>>;
// Shows a picker for one existing folder, attached to `parent` (may be null), and calls `done` exactly once.
// Main thread only; `done` runs on the main thread.
// The program's own is the window shell's folder chooser, platform::choose_folder.
using FolderPicker = std::function<void(GtkWindow* parent, std::function<void(PickAnswer)> done)>;

class ExchangeFolders {
public:
    // Reads the list from "exchange-folders.json" in `data_dir`. Never fails; has no picker yet.
    static std::shared_ptr<ExchangeFolders> load(const std::filesystem::path& data_dir);

    // The stored folder of the identity, as stored.
    std::optional<std::string> get(const std::string& identity_id) const;
    // Stores (folder given) or forgets (none) the identity's folder and rewrites the list file. The change stays in
    // memory also when the file cannot be written; the next successful write carries it.
    Result<void> set(const std::string& identity_id, std::optional<std::string> folder);
    // The canonical path of the identity's folder, or "No exchange folder is set up.", "The exchange folder {} is
    // not there any more.", "{} is not a folder.". Every file operation starts here.
    Result<std::filesystem::path> root(const std::string& identity_id) const;

    const std::filesystem::path& file() const { return file_; }

    // The picker `show_picker` uses; `store::setup_exchange` sets the GTK chooser, tests their own.
    void set_picker(FolderPicker picker);
    // Main thread: shows the picker. Without a picker, `done` gets a failure at once.
    void show_picker(GtkWindow* parent, std::function<void(PickAnswer)> done) const;
    // After the picker (any thread; writes the list): a chosen folder is made canonical, stored for the identity and
    // answered as its FolderInfo; a cancelled picker answers null and keeps what was stored.
    Result<common::json::Value> picked(const std::string& identity_id, PickAnswer answer);

private:
    explicit ExchangeFolders(std::filesystem::path file) : file_(std::move(file)) {}
    Result<void> save_locked() const;

    std::filesystem::path file_;
    mutable std::mutex lock_;
    std::map<std::string, std::string> folders_;  // identity id -> folder path; std::string orders bytes unsigned
    mutable std::mutex picker_lock_;
    FolderPicker picker_;
};

// `exchange_get`: the stored folder's FolderInfo (its path as stored, not made canonical again), or null.
Result<common::json::Value> exchange_get(const ExchangeFolders& folders, const std::string& identity_id);
// `exchange_forget`: forgets the identity's folder and rewrites the list, also when none was stored.
Result<void> exchange_forget(ExchangeFolders& folders, const std::string& identity_id);

// The header of `exchange_read` and `exchange_write` frames; other members are ignored.
struct FileHeader {
    std::string identity_id;  // "identityId"
    std::string path;         // "path", relative to the exchange folder
};
// Reads a decoded frame's header strictly (the JSON reader's texts) and checks the identity id.
Result<FileHeader> file_header(const common::json::Value& header);

// The parts of a relative path, or "Use a path relative to the exchange folder.", "The path is empty.", "The path is
// nested too deeply.", "Invalid path segment \"{}\".".
Result<std::vector<std::string>> segments(std::string_view path);

// The file operations take the canonical folder from `ExchangeFolders::root`.

// `exchange_list`: the top-level files and tolvo-out/<id>/<name> files as Entry objects {"path", "size",
// "modifiedMs", "byTolvo"}, newest first (a stable sort: equal times keep the directory's order).
Result<common::json::Value> list(const std::filesystem::path& folder);

struct ReadFile {
    std::string name;   // the last part of the path as sent
    std::string bytes;  // the whole file; `exchange_read` answers {"name", "size": bytes.size()} and these bytes
};
// `exchange_read`: any regular file in the folder up to four parts deep, at most `read_limit` bytes. A link is
// followed only while it stays inside the folder.
Result<ReadFile> read(const std::filesystem::path& folder, std::string_view path);
// `exchange_write`: creates tolvo-out/<id>/<name> as a new file (never overwriting), making "tolvo-out" and <id> when
// missing; refuses them when they are not plain folders.
Result<void> write(const std::filesystem::path& folder, std::string_view path, std::string_view bytes);
// `exchange_remove`: removes the folder tolvo-out/<id> with everything in it; a missing one is not an error.
Result<void> remove(const std::filesystem::path& folder, std::string_view path);

namespace detail {
// True when the text holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool has_control(std::string_view text);
// Reads an open file from its current position to the end, but never more than limit + 1 bytes: none when it holds
// more than `limit`, however large it claimed to be when it was opened.
Result<std::optional<std::string>> read_capped(int fd, std::uint64_t limit);
}  // namespace detail

}  // namespace exchange
