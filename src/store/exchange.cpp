// exchange.cpp — the list of exchange folders, the identity rule and the folder descriptions the page sees.
//
// The list lives in memory behind one lock and is written whole after every change, while the lock is held, so two
// changes never interleave in the file. It is written by common's atomic replace with mode 0600 (the temporary file
// is created new, a stale one unlinked first, never reused or followed); so the list is readable by the user alone
// from the moment it exists, and a crash leaves the old list or the new one.
#include "store/exchange.h"

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"

#include <sys/stat.h>

namespace exchange {
namespace {

using common::json::Value;

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::exchange");
    return logger;
}

std::map<std::string, std::string> read_list(const std::filesystem::path& file) {
    auto text = common::read_file(file);
    if (!text) return {};
    auto parsed = common::json::parse(*text);
    if (!parsed || !parsed->is_object()) return {};
    std::map<std::string, std::string> folders;
    for (const auto& [id, folder] : parsed->items()) {
        if (!folder.is_string()) return {};
        folders.emplace(id, folder.get<std::string>());
    }
    return folders;
}

// The last component as the page sees it: "." parts and trailing separators do not count, ".." or the root alone
// have none.
std::string last_component(const std::string& path) {
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        auto part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") last = part;
        start = slash + 1;
    }
    return last == ".." ? std::string() : last;
}

}  // namespace

namespace detail {

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F are the bytes C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            return true;
        }
    }
    return false;
}

}  // namespace detail

Result<void> check_identity(std::string_view identity_id) {
    if (identity_id.empty() || identity_id.size() > 200 || !common::valid_utf8(identity_id) ||
        detail::has_control(identity_id)) {
        return common::fail("invalid identity id");
    }
    return {};
}

Value info(const std::filesystem::path& folder) {
    struct stat st {};
    bool available = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    Value out = Value::object();
    out["name"] = common::utf8_lossy(last_component(folder.string()));
    out["path"] = common::utf8_lossy(folder.string());
    out["available"] = available;
    return out;
}

std::shared_ptr<ExchangeFolders> ExchangeFolders::load(const std::filesystem::path& data_dir) {
    std::shared_ptr<ExchangeFolders> folders(new ExchangeFolders(data_dir / "exchange-folders.json"));
    folders->folders_ = read_list(folders->file_);
    return folders;
}

std::optional<std::string> ExchangeFolders::get(const std::string& identity_id) const {
    std::lock_guard guard(lock_);
    auto found = folders_.find(identity_id);
    if (found == folders_.end()) return std::nullopt;
    return found->second;
}

Result<void> ExchangeFolders::set(const std::string& identity_id, std::optional<std::string> folder) {
    std::lock_guard guard(lock_);
    if (folder) {
        folders_.insert_or_assign(identity_id, std::move(*folder));
    } else {
        folders_.erase(identity_id);
    }
    auto saved = save_locked();
    if (!saved) log()->warn("exchange folder list not saved: {}", saved.error());
    return saved;
}

Result<void> ExchangeFolders::save_locked() const {
    std::error_code made;
    std::filesystem::create_directories(file_.parent_path(), made);
    if (made) return common::fail(made.message());

    Value list = Value::object();
    for (const auto& [id, folder] : folders_) list[id] = folder;
    auto text = list.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);

    auto replaced = common::replace_file(file_, text, 0600);
    if (!replaced) return common::fail(common::err(replaced.error()));
    return {};
}

Result<std::filesystem::path> ExchangeFolders::root(const std::string& identity_id) const {
    auto stored = get(identity_id);
    if (!stored) return common::fail("No exchange folder is set up.");
    auto shown = common::utf8_lossy(*stored);
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*stored, ec);
    if (ec) return common::fail("The exchange folder " + shown + " is not there any more.");
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return common::fail(shown + " is not a folder.");
    }
    return canonical;
}

void ExchangeFolders::set_picker(FolderPicker picker) {
    std::lock_guard guard(picker_lock_);
    picker_ = std::move(picker);
}

void ExchangeFolders::show_picker(GtkWindow* parent, std::function<void(PickAnswer)> done) const {
    FolderPicker picker;
    {
        std::lock_guard guard(picker_lock_);
        picker = picker_;
    }
    if (!picker) {
        done(common::fail("no folder picker"));
        return;
    }
    picker(parent, std::move(done));
}

Result<Value> ExchangeFolders::picked(const std::string& identity_id, PickAnswer answer) {
    auto checked = check_identity(identity_id);
    if (!checked) return common::fail(checked.error());
    if (!answer) return common::fail(answer.error());
    if (!*answer) return Value(nullptr);
    std::error_code ec;
    auto canonical = std::filesystem::canonical(**answer, ec);
    if (ec) return common::fail(ec.message());
    // The list holds JSON strings; a path that is not UTF-8 could only be stored mangled, naming another folder.
    if (!common::valid_utf8(canonical.string())) return common::fail("the folder's path is not valid UTF-8");
    auto stored = set(identity_id, canonical.string());
    if (!stored) return common::fail(stored.error());
    log()->info("exchange folder chosen: {}", canonical.string());
    return info(canonical);
}

Result<Value> exchange_get(const ExchangeFolders& folders, const std::string& identity_id) {
    auto checked = check_identity(identity_id);
    if (!checked) return common::fail(checked.error());
    auto stored = folders.get(identity_id);
    if (!stored) return Value(nullptr);
    return info(*stored);
}

Result<void> exchange_forget(ExchangeFolders& folders, const std::string& identity_id) {
    auto checked = check_identity(identity_id);
    if (!checked) return checked;
    return folders.set(identity_id, std::nullopt);
}

}  // namespace exchange
