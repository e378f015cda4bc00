// scheme.cpp — serving "tolvo://app/...": checks in a fixed order (host, method, state), then the build walk or
// the needs-update page. Every outcome is a response; nothing here throws or leaves anything behind.
#include "web/scheme.h"

#include "common/log.h"
#include "common/percent.h"
#include "common/text.h"

#include <gio/gio.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace scheme {
extern const std::string_view needs_update_html;  // page/needs-update.html

namespace fs = std::filesystem;
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::scheme");
    return logger;
}

struct Target {
    bool has_authority = false;
    std::string host;
    std::string path;  // still percent-encoded, without query or fragment; "/" when empty
};

Target parse_target(std::string_view uri) {
    Target t;
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return t;
    auto rest = uri.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));
    if (rest.substr(0, 2) == "//") {
        t.has_authority = true;
        rest.remove_prefix(2);
        auto end = rest.find('/');
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        t.host = std::string(authority.substr(0, authority.find(':')));
    }
    t.path = rest.empty() ? "/" : std::string(rest);
    return t;
}

std::string_view last_segment(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A segment has an extension when it holds a dot that is not its first character.
std::optional<std::string_view> extension_of(std::string_view segment) {
    auto dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return segment.substr(dot + 1);
}

bool inside(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    auto real_file = fs::canonical(file, ec);
    if (ec) return false;
    auto real_folder = fs::canonical(folder, ec);
    if (ec) return false;
    auto prefix = real_folder.string();
    if (prefix.back() != '/') prefix += '/';
    return real_file.string().compare(0, prefix.size(), prefix) == 0;
}

platform::Response serve_file(const fs::path& file, bool head) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
        std::error_code ec(errno, std::generic_category());
        log()->error("reading {}: {}", file.string(), ec.message());
        return plain(500, "read error");
    }
    platform::Response r;
    r.headers = {{"Content-Type", mime_type(file.string())}, {"Cache-Control", "no-cache"}};
    if (!head) r.body = std::move(bytes).str();
    return r;
}

platform::Response serve_build(const ota::Build& build, const platform::Request& request, const Target& target) {
    if (target.path == "/sw.js" || target.path == "/hosted-apps-sw.js") {
        return plain(404, "service workers are disabled in the desktop app");
    }
    auto decoded = common::percent_decode(target.path);
    if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr)) {
        return plain(403, "forbidden");  // also refuses a NUL byte, which no file name can hold
    }
    fs::path path = build.folder;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return plain(403, "forbidden");
        path /= std::string(segment);
    }
    std::error_code ec;
    if (fs::is_directory(path, ec)) path /= "index.html";
    bool head = request.method == "HEAD";
    if (fs::is_regular_file(path, ec)) {
        if (!inside(path, build.folder)) return plain(403, "forbidden");
        return serve_file(path, head);
    }
    if (extension_of(path.filename().string())) {
        log()->debug("404 {}", request.uri);
        return plain(404, "not found");
    }
    auto index = build.folder / "index.html";
    if (!inside(index, build.folder)) return plain(403, "forbidden");
    return serve_file(index, head);
}

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

platform::Response plain(int status, std::string_view text) {
    return platform::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

std::string mime_type(std::string_view path) {
    auto ext = extension_of(last_segment(path));
    if (!ext) return "application/octet-stream";
    std::string lower = common::ascii_lower(*ext);
    static const std::pair<const char*, const char*> table[] = {
        {"js", "text/javascript; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},       {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},         {"json", "application/json"},
        {"map", "application/json"},                {"md", "text/markdown; charset=utf-8"},
        {"svg", "image/svg+xml"},                   {"wasm", "application/wasm"},
        {"webmanifest", "application/manifest+json"},
    };
    for (const auto& [e, type] : table)
        if (lower == e) return type;
    if (lower.empty() || !g_utf8_validate(lower.data(), static_cast<gssize>(lower.size()), nullptr)) {
        return "application/octet-stream";
    }
    // The system's shared MIME database is the standard table for everything else.
    std::string name = "file." + lower;
    gboolean uncertain = FALSE;
    char* guessed = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::string type = guessed ? guessed : "";
    g_free(guessed);
    if (type.empty() || uncertain || type.find('/') == std::string::npos) return "application/octet-stream";
    return type.substr(0, type.find(';'));
}

std::string needs_update_page(std::uint64_t min_build, const std::optional<std::string>& error,
                              std::string_view language) {
    // One pass over the template, so text that a placeholder brings in is never itself replaced.
    const std::pair<std::string_view, std::string> fills[] = {
        {"{{MIN_BUILD}}", std::to_string(min_build)},
        {"{{ERROR}}", escape_html(error.value_or(""))},
        {"{{LANGUAGE}}", std::string(language)},
    };
    std::string out;
    std::string_view rest = needs_update_html;
    while (!rest.empty()) {
        auto open = rest.find("{{");
        out.append(rest.substr(0, open));
        if (open == std::string_view::npos) break;
        rest.remove_prefix(open);
        bool filled = false;
        for (const auto& [key, value] : fills) {
            if (rest.substr(0, key.size()) == key) {
                out += value;
                rest.remove_prefix(key.size());
                filled = true;
                break;
            }
        }
        if (!filled) {
            out += "{{";
            rest.remove_prefix(2);
        }
    }
    return out;
}

platform::Response handle(const web_root::WebRoot& root, const platform::Request& request, std::string_view language) {
    auto target = parse_target(request.uri);
    if (!target.has_authority || target.host != "app") return plain(404, "unknown host");
    if (request.method != "GET" && request.method != "HEAD") return plain(405, "method not allowed");
    if (const auto* build = std::get_if<ota::Build>(&root)) return serve_build(*build, request, target);

    const auto& needs = std::get<web_root::NeedsUpdate>(root);
    auto segment = last_segment(target.path);
    if (extension_of(segment) && !target.path.ends_with(".html")) return plain(404, "not found");
    platform::Response r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-cache"}};
    r.body = needs_update_page(needs.min_build, needs.error, language);
    return r;
}

}  // namespace scheme
