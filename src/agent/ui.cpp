/*
 * Opens, closes and retitles the agent windows and answers the requests their pages make. A window
 * is created with a label and a page_url address; its web view then asks for files through handle,
 * which decides by that label whether to answer at all. No list of windows is kept here: the
 * label, built from the session id for approval windows, is how a later call finds one again
 * through the App. An approval window's end is passed on to the Bridge by its `destroyed`
 * callback.
 */
#include "agent/ui.h"

#include "agent/bridge.h"
#include "common/json.h"
#include "common/log.h"
#include "common/url.h"
#include "platform/facilities.h"
#include "platform/locale.h"

#include <cstdlib>
#include <span>

namespace agent::pages {
// `extern` is needed: a const at namespace scope would otherwise be local to this file and not
// refer to the embedded texts.
extern const std::string_view settings_html, pairing_html, agent_css, pairing_css, settings_css, common_js, pairing_js,
    settings_js, connect_js, traffic_js;
}  // namespace agent::pages

namespace agent::ui {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::target("agent::ui"); }

// own_page spells out the same scheme and host; change both together, or the windows may not load
// their own pages.
constexpr std::string_view origin = "tolvoagent://localhost";
constexpr std::string_view settings_label = "agent-settings";
constexpr std::string_view pairing_prefix = "agent-pairing-";
// open_pairing puts this between title and client name, and relabel searches for it to keep the
// name, so both must use the same text.
constexpr std::string_view title_separator = " \u2013 ";

// Holds views only, so the texts must live as long as the program; handle copies the bytes into
// each answer.
struct Page {
    std::string_view name, type, bytes;
};

// Built on first use: the embedded texts are initialised in their own file, in no order relative to this one.
std::span<const Page> files() {
    // A page's scripts and styles need a row here too; a name that is not listed gets a 404.
    static const Page table[] = {
        {"settings.html", "text/html; charset=utf-8", pages::settings_html},
        {"pairing.html", "text/html; charset=utf-8", pages::pairing_html},
        {"agent.css", "text/css; charset=utf-8", pages::agent_css},
        {"pairing.css", "text/css; charset=utf-8", pages::pairing_css},
        {"common.js", "text/javascript; charset=utf-8", pages::common_js},
        {"pairing.js", "text/javascript; charset=utf-8", pages::pairing_js},
        {"settings.css", "text/css; charset=utf-8", pages::settings_css},
        {"settings.js", "text/javascript; charset=utf-8", pages::settings_js},
        {"connect.js", "text/javascript; charset=utf-8", pages::connect_js},
        {"traffic.js", "text/javascript; charset=utf-8", pages::traffic_js},
    };
    return table;
}

// Refusals pass through here as well, so they carry the same headers. The policy starts from
// 'none': a page that needs a new kind of resource, or an inline script or style, is blocked until
// the policy names it.
platform::Response answer(int status, std::string_view type, std::string body) {
    return platform::Response{status,
                              {{"Content-Type", std::string(type)},
                               {"Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; "
                                "frame-ancestors 'none'"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Cache-Control", "no-store"}},
                              std::move(body)};
}

// The settings label must match exactly, but for approval windows the prefix is enough, whatever
// follows it.
bool agent_window(std::string_view label) { return label == settings_label || label.starts_with(pairing_prefix); }

// An agent window stays on the pages of its own origin.
bool own_page(const std::string& address) {
    auto parsed = url::parse(address);
    if (parsed && parsed->scheme() == "tolvoagent" && parsed->hostname() == "localhost") return true;
    log()->warn("agent ui: refused to leave the agent pages for {}", address);
    return false;
}

// Session 7 gives "agent-pairing-7". Opening and closing must both build the label here to mean
// the same window.
std::string pairing_label(std::uint64_t session) { return std::string(pairing_prefix) + std::to_string(session); }

}  // namespace

Text text() { return Text::of(locale::tag(locale::effective())); }

// Nothing is escaped here, so `query` and `language` must already be fit for an address.
std::string page_url(std::string_view page, std::string_view query, std::string_view language) {
    std::string url = std::string(origin) + "/" + std::string(page) + "?" + std::string(query);
    if (!query.empty()) url += "&";
    return url + "lang=" + std::string(language);
}

platform::Response handle(const std::string& label, const platform::Request& request) {
    if (!agent_window(label)) {
        log()->warn("agent ui: refused {} for window {}", request.uri, label);
        return answer(403, "text/plain", "forbidden");
    }
    auto parsed = url::parse(request.uri);
    // The path leaves out the query, so "?id=7&lang=de" does not disturb the lookup. An address
    // that cannot be parsed gives an empty path and ends as 404.
    std::string path = parsed ? parsed->pathname() : "";
    // `name` is a view into `path`, which must stay alive and unchanged until the lookup is done.
    std::string_view name = path;
    while (name.starts_with('/')) name.remove_prefix(1);
    for (const auto& page : files()) {
        if (page.name == name) return answer(200, page.type, std::string(page.bytes));
    }
    return answer(404, "text/plain", "not found");
}

void open_settings(platform::App& app) {
    // A second request brings the existing window forward instead of creating another with the
    // same label.
    if (auto open = app.window(settings_label)) {
        open->present();
        return;
    }
    auto texts = text();
    platform::WindowConfig config;
    config.label = settings_label;
    config.title = texts.settings_title;
    config.url = page_url("settings.html", "", texts.language);
    config.width = 760;
    config.height = 720;
    config.min_width = 560;
    config.min_height = 480;
    config.navigation_allowed = own_page;
    if (auto made = app.create_window(std::move(config)); !made) {
        log()->error("agent ui: opening settings failed: {}", made.error());
    }
}

void open_pairing(platform::App& app, std::uint64_t session, const peer::ClientIdentity& client) {
    auto label = pairing_label(session);
    if (app.window(label)) return;
    auto texts = text();
    platform::WindowConfig config;
    config.label = label;
    // The client name goes last, after the separator, so that relabel can replace the front and
    // keep the rest.
    config.title = std::string(texts.pairing_title) + std::string(title_separator) + client.name;
    config.url = page_url("pairing.html", "id=" + std::to_string(session), texts.language);
    config.width = 500;
    config.height = 600;
    config.resizable = false;
    // GTK 4 cannot place a window: as the main window's own, the window manager centres it there.
    config.transient_for = "main";
    config.keep_above = true;
    config.navigation_allowed = own_page;
    // The Bridge is looked up when the window goes, not now, and without one nothing is reported.
    // `app` is held by reference and must outlive the window.
    config.destroyed = [&app, session] {
        if (auto gateway = app.state<bridge::Bridge>()) gateway->decide(session, bridge::Decision::none);
    };
    auto made = app.create_window(std::move(config));
    if (!made) {
        log()->error("agent ui: opening the approval window failed: {}", made.error());
        return;
    }
    (*made)->present();
    (*made)->focus_view();
}

void close_pairing(platform::App& app, std::uint64_t session) {
    // No window for the session is a normal case, for instance when the user has closed it
    // already.
    if (auto open = app.window(pairing_label(session))) open->destroy();
}

void bring_to_front(platform::App& app) {
    if (auto main = app.window("main")) main->present();
}

void notify(platform::App& app, const std::string& body) {
    // Captures nothing, so it can be handed on as the callback and still be called after this
    // function has returned.
    auto failed = [](std::string reason) { log()->warn("agent ui: notification failed: {}", reason); };
    auto notifications = app.state<platform::Notifications>();
    if (!notifications) return failed("no notification facility");
    notifications->show("Tolvo", body, failed);
}

void relabel(platform::App& app) {
    auto texts = text();
    // The typeof test makes the script do nothing in a page where AgentUi is not defined yet.
    // Dumping the language as JSON yields a quoted literal, as in setLanguage("de").
    std::string script = "typeof AgentUi !== \"undefined\" && AgentUi.setLanguage(" +
                         common::json::dump(common::json::Value(std::string(texts.language))) + ");";
    for (const auto& window : app.windows()) {
        const std::string& label = window->label();
        if (!agent_window(label)) continue;
        std::string title;
        if (label == settings_label) {
            title = texts.settings_title;
        } else {
            auto old = window->title();
            // Everything from the first separator on is kept: "Old – node" becomes the new title
            // followed by " – node".
            auto cut = old.find(title_separator);
            if (cut != std::string::npos) title = std::string(texts.pairing_title) + old.substr(cut);
        }
        // An approval title without the separator leaves `title` empty; the window then keeps its
        // old title, but its page still gets the new language.
        if (!title.empty()) {
            log()->debug("agent ui: {} is now titled {}", label, title);
            window->set_title(title);
        }
        window->eval(script);
    }
}

}  // namespace agent::ui

namespace agent::rendering {

void keep_rendering(platform::App& app, bool on) {
    // Only the variable's presence counts, so an empty value also keeps the wish from being taken
    // back.
    if (!on && std::getenv("TOLVO_DESKTOP_AUTOMATION")) return;
    if (!app.window("main")) return;
    static auto log = logging::target("agent::rendering");
    log->debug("agent bridge: keep rendering {}: WebKitGTK has no occlusion switch to change", on ? "on" : "off");
}

}  // namespace agent::rendering
