// relay.cpp — serving the two relay files. The path is compared exactly as it arrived, before any decoding, so a
// percent escape or another letter case names no file; the file is then named by that fixed path alone.
#include "web/relay.h"

#include "common/files.h"
#include "common/log.h"
#include "web/scheme.h"

namespace relay {
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::relay");
    return logger;
}

constexpr std::string_view html_path = "/foreign-frame.html";
constexpr std::string_view script_path = "/foreign-frame.js";

}  // namespace

platform::Response plain(int status, std::string_view text) {
    return platform::Response{status,
                              {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Cache-Control", "no-store"},
                               {"x-content-type-options", "nosniff"}},
                              std::string(text)};
}

platform::Response handle(const web_root::WebRoot& root, const platform::Request& request) {
    if (request.method != "GET" && request.method != "HEAD") return plain(405, "method not allowed");
    const std::string path = scheme::parse_target(request.uri).path;
    if (path != html_path && path != script_path) return plain(404, "not found");
    const auto* build = std::get_if<ota::Build>(&root);
    if (!build) return plain(503, "Tolvo needs an update");

    auto file = build->folder / path.substr(1);
    auto bytes = common::read_file(file);
    if (!bytes) {
        log()->warn("relay file {}: {}", file.string(), bytes.error().message());
        return plain(404, "not found");
    }
    bool html = path.ends_with(".html");
    platform::Response response;
    response.headers = {
        {"Content-Type", html ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8"},
        {"Cache-Control", "no-cache"},
        {"content-security-policy", html ? "frame-ancestors tolvo://app tolvoapp:; object-src 'none'; base-uri 'none'"
                                         : "default-src 'none'; frame-ancestors 'none'"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
    };
    if (request.method != "HEAD") response.body = std::move(bytes).value();
    return response;
}

}  // namespace relay
