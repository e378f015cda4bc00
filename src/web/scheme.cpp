// scheme.cpp — serving "tolvo://app/...": checks in a fixed order (host, method, state), then the build's files or
// the needs-update page. Files are reached by common's descriptor walk from the build folder, never opened by a
// path that was checked before, so a link swapped in meanwhile cannot lead out. Every outcome is a response;
// nothing here throws or leaves anything behind.
#include "web/scheme.h"

#include "common/beneath.h"
#include "common/files.h"
#include "common/log.h"
#include "common/percent.h"
#include "common/quote.h"
#include "common/text.h"
#include "platform/gobject.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace scheme {
extern const std::string_view needs_update_html;  // page/needs-update.html

namespace beneath = common::beneath;
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::scheme");
    return logger;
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

// The node that `parts` name below the build folder, by the descriptor walk: links are followed only while they
// stay inside the build, and nothing is ever opened by a path that could have changed since it was checked.
Result<beneath::Node, beneath::Stop> find(const ota::Build& build, const std::vector<std::string>& parts) {
    auto root = beneath::open_root(build.folder);
    if (!root) return beneath::Stop{false, root.error()};
    return beneath::walk(*root, parts);
}

platform::Response serve_node(const ota::Build& build, const beneath::Node& node, std::string_view shown, bool head) {
    auto opened = beneath::open_node(node, O_RDONLY);
    auto bytes = opened ? common::read_all(opened->get()) : Result<std::string, std::error_code>(opened.error());
    if (!bytes) {
        log()->error("reading {}: {}", (build.folder / shown).string(), bytes.error().message());
        return plain(500, "read error");
    }
    platform::Response r;
    r.headers = {{"Content-Type", mime_type(shown)}, {"Cache-Control", "no-cache"}};
    if (!head) r.body = std::move(bytes).value();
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
    std::vector<std::string> parts;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return plain(403, "forbidden");
        parts.emplace_back(segment);
    }
    bool head = request.method == "HEAD";
    auto node = find(build, parts);
    if (node && S_ISDIR(node->st.st_mode)) {
        parts.emplace_back("index.html");
        node = find(build, parts);
    }
    std::string shown;
    for (const auto& part : parts) shown += (shown.empty() ? "" : "/") + part;
    if (node && S_ISREG(node->st.st_mode)) return serve_node(build, *node, shown, head);
    if (!node && node.error().outside) return plain(403, "forbidden");
    if (extension_of(parts.empty() ? std::string_view{} : std::string_view(parts.back()))) {
        log()->debug("404 {}", request.uri);
        return plain(404, "not found");
    }
    auto index = find(build, {"index.html"});
    if (!index || !S_ISREG(index->st.st_mode)) return plain(403, "forbidden");
    return serve_node(build, *index, "index.html", head);
}

}  // namespace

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

platform::Response plain(int status, std::string_view text) {
    return platform::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

std::string mime_type(std::string_view path) {
    auto ext = extension_of(last_segment(path));
    if (!ext) return "application/octet-stream";
    std::string lower = common::ascii_lower(*ext);
    static const std::pair<const char*, const char*> table[] = {
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"md", "text/markdown; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"wasm", "application/wasm"},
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
    platform::GChars guessed(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
    std::string type = guessed ? guessed.get() : "";
    if (type.empty() || uncertain || type.find('/') == std::string::npos) return "application/octet-stream";
    return type.substr(0, type.find(';'));
}

std::string needs_update_page(std::uint64_t min_build, const std::optional<std::string>& error,
                              std::string_view language) {
    // One pass over the template, so text that a placeholder brings in is never itself replaced.
    const std::pair<std::string_view, std::string> fills[] = {
        {"{{MIN_BUILD}}", std::to_string(min_build)},
        {"{{ERROR}}", common::html_escape(error.value_or(""))},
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
