// print.cpp — `print_pdf`: the text checks, the spool, and the hand-over of the job file to the print dialog.
//
// The page is the caller: the name and the text are outside input. The name only ever becomes one path component
// (no "/", no control characters), and every step inside the spool goes through the spool's descriptor with
// links refused, so nothing outside the spool is touched whatever the folder holds.
#include "services/print.h"

#include "common/base64.h"
#include "common/fd.h"
#include "common/text.h"
#include "common/write_all.h"
#include "platform/app.h"
#include "platform/print.h"
#include "platform/ui.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace print {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error) {
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

// The code point that starts at `at` and its length; the text is valid UTF-8 (it came through the JSON reader).
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
    auto b = static_cast<unsigned char>(text[at]);
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (at + length > text.size()) return {b, 1};
    char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {c, length};
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the last code point before `end`.
std::size_t previous(std::string_view text, std::size_t end) {
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end) {
        auto [c, length] = code_point(text, start);
        if (!white_space(c)) break;
        start += length;
    }
    while (end > start) {
        std::size_t at = previous(text, end);
        if (!white_space(code_point(text, at).first)) break;
        end = at;
    }
    return text.substr(start, end - start);
}

int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string invalid_symbol(const char* what, std::size_t offset, unsigned char byte) {
    return std::string("Invalid ") + what + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Standard base64 with canonical padding and zero leftover bits; the texts and offsets of the decoder the page's
// side knows.
Result<std::string> decode_base64(std::string_view text) {
    std::size_t padding = 0;
    while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t symbols = text.size() - padding;
    for (std::size_t i = 0; i < symbols; ++i) {
        if (symbol_value(static_cast<unsigned char>(text[i])) < 0) {
            return common::fail(invalid_symbol("symbol", i, static_cast<unsigned char>(text[i])));
        }
    }
    if (symbols % 4 == 1) return common::fail("Invalid input length: " + std::to_string(symbols));
    if (padding != (4 - symbols % 4) % 4) return common::fail("Invalid padding");
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        bits = bits << 6 | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count > 0) {
        int unused = count == 2 ? 4 : 2;
        if (bits & ((1u << unused) - 1)) {
            std::size_t last = symbols - 1;
            return common::fail(invalid_symbol("last symbol", last, static_cast<unsigned char>(text[last])));
        }
        bits >>= unused;
        if (count == 3) out.push_back(static_cast<char>(bits >> 8));
        out.push_back(static_cast<char>(bits));
    }
    return out;
}

// Removes everything inside the folder, links as links: nothing outside it is ever followed. Errors are ignored.
void empty_folder(int folder) {
    int copy = ::dup(folder);
    if (copy < 0) return;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return;
    }
    std::vector<std::string> names;
    while (auto* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            common::Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner) empty_folder(inner.get());
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

Result<common::Fd> open_spool(const fs::path& spool) {
    if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) return common::fail(os_error(errno));
    common::Fd folder(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        return common::fail("the print folder " + common::utf8_lossy(spool.native()) +
                            " is a link, not a folder or not the user's own");
    }
    if ((info.st_mode & 0777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return common::fail(os_error(errno));
    return folder;
}

std::string request_stamp() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::to_string(ms < 0 ? 0 : ms);
}

fs::path spool_folder(platform::App& app) {
    fs::path cache;
    if (auto folders = app.path().folders()) cache = folders->cache;
    return spool_base(std::getenv("TMPDIR"), std::getenv("XDG_RUNTIME_DIR"), cache) / "tolvo-print";
}

// From the emptying of the spool until the dialog has the document open.
std::mutex spool_lock;

Result<ipc::Answer> print_pdf(ipc::Call& call) {
    auto name = TRY(call.arg<std::string>("name"));
    auto text = TRY(call.arg<std::string_view>("base64"));  // a view into the arguments: no copy of the text
    auto bytes = TRY(decode_pdf(text));
    auto file_name = job_file_name(name);
    auto& app = call.app();
    std::lock_guard hold(spool_lock);
    auto file = TRY(spool_job(spool_folder(app), request_stamp(), file_name, bytes));
    std::string().swap(bytes);
    if (!app.has_window("main")) return common::fail("no main window");
    // The step's answer lives on its own, so a step that runs after the wait gave up still has somewhere to write.
    auto answer = std::make_shared<std::optional<Result<void>>>();
    auto answer_lock = std::make_shared<std::mutex>();
    bool ran = platform::ui::run_on_main(
        [app = &app, file, file_name, answer, answer_lock] {
            auto window = app->window("main");
            auto opened = window ? platform::print_pdf(window->gtk_window(), file, file_name)
                                 : Result<void>(common::fail("no main window"));
            std::lock_guard guard(*answer_lock);
            *answer = std::move(opened);
        },
        std::chrono::seconds(20));
    if (!ran) return common::fail("printing timed out");
    std::lock_guard guard(*answer_lock);
    if (!*answer) return common::fail("printing was dropped");
    TRY(std::move(**answer));
    common::json::Value ok = common::json::Value::object();
    ok["ok"] = true;
    return ipc::json(ok);
}

constexpr ipc::Command rows[] = {
    ipc::on_pool("print_pdf", print_pdf),
};

}  // namespace

Result<std::string> decode_pdf(std::string_view text) {
    if (text.size() > max_text_bytes) return common::fail("the PDF is larger than 200 MB");
    auto trimmed = trim(text);
    // The program's strict reader accepts exactly the canonical texts, and fast; only a refused text is read again,
    // slowly, for the decoder's own words and offsets.
    auto fast = common::base64::decode(trimmed);
    auto bytes = fast ? std::move(*fast) : TRY(decode_base64(trimmed));
    std::string_view head = std::string_view(bytes).substr(0, 1024);
    if (head.find("%PDF-") == std::string_view::npos) return common::fail("only PDFs can be printed");
    return bytes;
}

std::string job_file_name(std::string_view name) {
    std::string replaced;
    for (std::size_t at = 0; at < name.size();) {
        auto [c, length] = code_point(name, at);
        bool refused = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\';
        if (refused) {
            replaced.push_back('_');
        } else {
            replaced.append(name.substr(at, length));
        }
        at += length;
    }
    std::string_view trimmed = trim(replaced);
    // At most 120 characters, and never more bytes than a file name may have once ".pdf" is added.
    std::size_t end = 0, characters = 0;
    while (end < trimmed.size() && characters < 120) {
        auto length = code_point(trimmed, end).second;
        if (end + length > 251) break;
        end += length;
        ++characters;
    }
    std::string out(trimmed.substr(0, end));
    if (out.empty()) out = "document";
    if (out.size() >= 4 && common::ascii_lower(std::string_view(out).substr(out.size() - 4)) == ".pdf") return out;
    return out + ".pdf";
}

fs::path spool_base(const char* tmpdir, const char* runtime_dir, const fs::path& cache) {
    if (tmpdir && *tmpdir) return tmpdir;
    if (runtime_dir && *runtime_dir) return runtime_dir;
    return cache;
}

Result<fs::path> spool_job(const fs::path& spool, const std::string& stamp, const std::string& file_name,
                           std::string_view bytes) {
    auto folder = TRY(open_spool(spool));
    empty_folder(folder.get());
    if (::mkdirat(folder.get(), stamp.c_str(), 0700) != 0) return common::fail(os_error(errno));
    common::Fd job(::openat(folder.get(), stamp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!job) return common::fail(os_error(errno));
    common::Fd file(
        ::openat(job.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return common::fail(os_error(errno));
    if (!common::write_all(file.get(), bytes.data(), bytes.size())) return common::fail(os_error(errno));
    return spool / stamp / file_name;
}

std::span<const ipc::Command> commands() { return rows; }

}  // namespace print
