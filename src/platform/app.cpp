// app.cpp — the application object, scheme registration with WebKit, the IPC scheme and the event loop.
//
// The IPC scheme "ipc" is the shell's own: it decodes the command name from the URL path, takes the Origin from
// the request headers and the window from the requesting web view, answers CORS pre-flights, applies the
// permission store and hands admitted commands to the invoke handler (or to the facility that owns them). The parts
// of an upload (uploads.h) each pass the same checks and reach the handler as one request, once all are joined.
//
// The one network session of all web views refuses every download: remote content never writes the user's files.
#include "platform/app.h"

#include "common/log.h"
#include "common/percent.h"
#include "common/quote.h"
#include "platform/facilities.h"
#include "platform/gobject.h"
#include "platform/scheme_glue.h"
#include "platform/ui.h"
#include "platform/uploads.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace platform {
extern const std::string_view internals_js;  // page/internals.js
namespace {

const auto& log() {
    static auto logger = logging::target("quarn");
    return logger;
}

struct Registered {
    App* app;
    std::string name;
    AsyncSchemeHandler async;
    SyncSchemeHandler sync;
};

Response plain(int status, std::string text) {
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

void on_scheme_request(WebKitURISchemeRequest* r, gpointer data) {
    auto* s = static_cast<Registered*>(data);
    SchemeContext ctx{*s->app, label_of(webkit_uri_scheme_request_get_web_view(r))};
    try {
        auto request = detail::read_request(r);
        if (!request) {
            log()->warn("{} request {}: {}", s->name, webkit_uri_scheme_request_get_uri(r), request.error());
            detail::finish(r, plain(400, "unreadable request"));
            return;
        }
        if (s->async) {
            s->async(ctx, std::move(*request), detail::make_responder(r));
        } else {
            detail::finish(r, s->sync(ctx, std::move(*request)));
        }
    } catch (const std::exception& e) {
        log()->error("{} scheme handler failed: {}", s->name, e.what());
        detail::finish(r, plain(500, "internal error"));
    }
}

struct RunState {
    App* app;
    SetupHook setup;
    bool started = false;
    int exit_status = 0;
};

void on_activate(GtkApplication* gapp, gpointer data) {
    auto* run = static_cast<RunState*>(data);
    if (run->started) return;
    run->started = true;
    Result<void> result = common::fail("setup hook failed");
    try {
        result = run->setup ? run->setup(*run->app) : Result<void>();
    } catch (const std::exception& e) {
        result = common::fail(e.what());
    }
    if (!result) {
        log()->error("{}", result.error());
        run->exit_status = 1;
        g_application_quit(G_APPLICATION(gapp));
    }
}

// A download that WebKit starts anyway (an <a download>, an attachment) is cancelled before it has a file.
void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload*, char*, gpointer) -> gboolean { return TRUE; }), nullptr);
    webkit_download_cancel(download);
    log()->warn("refused the download of {}", common::debug_quote(uri ? uri : ""));
}

}  // namespace

App::App(Context context, StateMap&& state)
    : context_(std::move(context)), paths_(context_.config.identifier), state_(std::move(state)) {
    ui::mark_main_thread();
    std::error_code ec;
    executable_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::shared_ptr<Menu> App::default_menu() const { return Menu::standard(context_.config.product_name); }

void App::set_menu(std::shared_ptr<Menu> menu, std::function<void(App&, const std::string& id)> handler) {
    ui::assert_main_thread();
    menu_ = std::move(menu);
    menu_->on_activate([this, handler = std::move(handler)](const std::string& id) {
        if (id == "about" && gtk_) {
            auto main = windows_.empty() ? nullptr : windows_.begin()->second;
            gtk_show_about_dialog(main ? main->gtk_window() : nullptr, "program-name",
                                  context_.config.product_name.c_str(), "version", context_.config.version.c_str(),
                                  nullptr);
        } else if (id == "quit" && gtk_) {
            g_application_quit(G_APPLICATION(gtk_));
        }
        if (handler) handler(*this, id);
    });
    for (auto& [label, window] : windows_) {
        if (window->config().menu_bar) show_menu_bar(window->gtk_window());
    }
}

// The bar is a widget of our own above the web view, not GtkApplication's menubar, which a window realized before
// the menu was set never shows.
void App::show_menu_bar(GtkWindow* win) {
    if (!win || !menu_) return;
    gtk_widget_insert_action_group(GTK_WIDGET(win), "menu", menu_->actions());
    GtkWidget* holder = gtk_window_get_child(win);
    if (!GTK_IS_BOX(holder)) return;
    GtkWidget* first = gtk_widget_get_first_child(holder);
    if (GTK_IS_POPOVER_MENU_BAR(first)) {
        gtk_popover_menu_bar_set_menu_model(GTK_POPOVER_MENU_BAR(first), menu_->model());
    } else {
        gtk_box_prepend(GTK_BOX(holder), gtk_popover_menu_bar_new_from_model(menu_->model()));
    }
}

Result<void> App::restart() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < line.size();) {
        auto end = line.find('\0', start);
        if (end == std::string::npos) end = line.size();
        args.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) args.push_back(executable_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Marked close-on-exec rather than closed: should execv fail, this run goes on with its descriptors.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            int n = std::atoi(fd.path().filename().c_str());
            if (n > 2) ::fcntl(n, F_SETFD, FD_CLOEXEC);
        }
    }
    ::execv(executable_.c_str(), argv.data());
    return common::fail("restarting failed: " + std::error_code(errno, std::generic_category()).message());
}

bool App::is_local_origin(std::string_view origin) const { return platform::is_local_origin(origin, schemes_); }

std::shared_ptr<Window> App::window(std::string_view label) const {
    ui::assert_main_thread();
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
    ui::assert_main_thread();
    std::vector<std::shared_ptr<Window>> all;
    for (const auto& [label, window] : windows_) all.push_back(window);
    return all;
}

bool App::has_window(std::string_view label) const {
    std::lock_guard guard(open_lock_);
    return open_.contains(label);
}

Result<std::shared_ptr<Window>> App::create_window(WindowConfig config) {
    ui::assert_main_thread();
    if (windows_.contains(config.label)) return common::fail("a window labelled " + config.label + " exists");
    if (!session_) {
        auto data = paths_.app_data_dir();
        if (!data) return common::fail(data.error());
        auto cache = paths_.app_cache_dir();
        if (!cache) return common::fail(cache.error());
        session_ = webkit_network_session_new((*data / "webkit").c_str(), (*cache / "webkit").c_str());
        g_signal_connect(session_, "download-started", G_CALLBACK(on_download_started), nullptr);
    }
    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto add = [&content](std::string_view source, bool main_frame_only) {
        std::string text(source);
        GOwned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
            text.c_str(),
            main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    };
    add(internals_js, false);
    for (const auto& s : config.scripts) add(s.source, s.main_frame_only);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                              "network-session", session_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    // Without this WebKit drops window.open outside a click before the new-window rule can see it, so the rule
    // decides, knowing whether a person asked; it never opens a window.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    auto* win = GTK_WINDOW(gtk_application_window_new(gtk_));
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, config.width, config.height);
    gtk_window_set_resizable(win, config.resizable);
    if (auto parent = config.transient_for.empty() ? nullptr : window(config.transient_for)) {
        gtk_window_set_transient_for(win, parent->gtk_window());
    }
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    // The web view sits alone in an overlay of its own, so the application can handle what bubbles out of the web
    // view before the window does, and child views can be laid over it (child_view.h); the overlay sits in a box
    // that the menu bar joins above it.
    GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(holder), make_view_holder(GTK_WIDGET(view)));
    gtk_window_set_child(win, holder);

    if (config.menu_bar) show_menu_bar(win);
    auto label = config.label;
    auto url = config.url;
    auto window = std::make_shared<Window>(label, win, view, std::move(config));
    windows_.emplace(label, window);
    {
        std::lock_guard guard(open_lock_);
        open_.insert(label);
    }
    struct Closed {
        App* app;
        std::string label;
    };
    g_signal_connect_data(
        win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* c = static_cast<Closed*>(data);
            c->app->forget_children_of(c->label);
            c->app->windows_.erase(c->label);
            std::lock_guard guard(c->app->open_lock_);
            c->app->open_.erase(c->label);
        }),
        new Closed{this, label}, [](gpointer data, GClosure*) { delete static_cast<Closed*>(data); },
        G_CONNECT_DEFAULT);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_window_present(win);
    return window;
}

namespace {

// The IPC scheme's pending uploads: one set per process, as the scheme is registered once. Main thread only.
Uploads& uploads() {
    static Uploads pending;
    return pending;
}
guint upload_timer = 0;

Result<std::optional<std::string>> join_upload(WebKitWebView* view, std::string_view what, const UploadPlace& place,
                                               std::string bytes) {
    // A page that loads anew never sends the rest of its uploads; the first part from a view starts watching it.
    static const char watched[] = "tolvo-uploads-watched";
    if (view && !g_object_get_data(G_OBJECT(view), watched)) {
        g_object_set_data(G_OBJECT(view), watched, GINT_TO_POINTER(1));
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                             if (event == WEBKIT_LOAD_STARTED) uploads().drop(reinterpret_cast<std::uintptr_t>(v));
                         }),
                         nullptr);
    }
    auto joined = uploads().add(reinterpret_cast<std::uintptr_t>(view), what, place, std::move(bytes));
    // An abandoned upload is let go of after its idle time even when no other part comes.
    if (uploads().pending() > 0 && !upload_timer) {
        upload_timer = g_timeout_add_seconds(
            5,
            [](gpointer) -> gboolean {
                uploads().expire();
                if (uploads().pending() > 0) return G_SOURCE_CONTINUE;
                upload_timer = 0;
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    return joined;
}

}  // namespace

void App::handle_ipc(WebKitURISchemeRequest* raw) {
    ui::assert_main_thread();
    auto read = detail::read_request(raw);
    auto responder = detail::make_responder(raw);
    if (!read) {
        // The page still gets a failure it can read, so its call ends with the reason.
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw);
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        log()->warn("IPC request {}: {}", webkit_uri_scheme_request_get_uri(raw), read.error());
        InvokeResolver(responder, origin ? origin : "").fail_text(read.error());
        return;
    }
    auto& request = *read;
    auto origin = request.header("Origin").value_or("");
    if (request.method == "OPTIONS") {
        Response r{204, {}, {}};
        if (!origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", origin);
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        responder(std::move(r));
        return;
    }
    InvokeResolver resolver(responder, origin);
    constexpr std::string_view prefix = "ipc://localhost/";
    std::string_view uri = request.uri;
    if (origin.empty()) {
        log()->debug("refused an IPC request without an Origin: {}", request.uri);
        resolver.fail_text("not allowed");
        return;
    }
    if (request.method != "POST" || uri.substr(0, prefix.size()) != prefix) {
        resolver.fail_text("not allowed");
        return;
    }
    auto rest = uri.substr(prefix.size());
    auto path_end = rest.find_first_of("?#");
    std::string_view query;
    if (path_end != std::string_view::npos && rest[path_end] == '?') {
        query = rest.substr(path_end + 1);
        query = query.substr(0, query.find('#'));
    }
    rest = rest.substr(0, path_end);
    Invoke invoke;
    invoke.command = common::percent_decode(rest);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
    invoke.window_label = label_of(view);
    if (const char* url = view ? webkit_web_view_get_uri(view) : nullptr) invoke.webview_url = url;
    invoke.webview_label = invoke.window_label;
    if (auto window = this->window(invoke.window_label); window && window->web_view() == view) {
        if (!window->committed_url().empty()) invoke.main_frame_url = window->committed_url();
    }
    invoke.origin = origin;
    auto type = request.header("Content-Type").value_or("");
    invoke.bytes_body = type.rfind("application/octet-stream", 0) == 0;

    if (auto refusal = shell_refusal(context_.permissions, schemes_, invoke.command, invoke.window_label, origin)) {
        resolver.fail_text(*refusal);
        return;
    }
    auto place = upload_place(query);
    if (!place) return resolver.fail_text(place.error());
    if (*place) {
        auto joined = join_upload(view, origin + '\n' + invoke.command + '\n' + type, **place, std::move(request.body));
        if (!joined) return resolver.fail_text(joined.error());
        if (!*joined) return resolver.json("null");  // more parts to come
        request.body = std::move(**joined);
    }
    invoke.body = std::move(request.body);
    if (invoke.command == Notifications::query_command) {
        resolver.json("true");  // desktop notifications need no permission here
        return;
    }
    try {
        auto command = invoke.command;
        if (!invoke_ || !invoke_(*this, std::move(invoke), resolver)) {
            resolver.fail_text("Command " + command + " not found");
        }
    } catch (const std::exception& e) {
        log()->error("invoke handler failed: {}", e.what());
        resolver.fail_text("internal error");
    }
}

Builder& Builder::register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler) {
    schemes_.push_back({std::move(scheme), std::move(handler), {}});
    return *this;
}
Builder& Builder::register_uri_scheme(std::string scheme, SyncSchemeHandler handler) {
    schemes_.push_back({std::move(scheme), {}, std::move(handler)});
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Result<int> Builder::run(Context context) {
    ui::mark_main_thread();
    if (!gtk_init_check()) return common::fail("cannot open a display");
    auto* app = new App(std::move(context), std::move(state_));  // lives until the process ends
    app->invoke_ = std::move(invoke_);
    app->gtk_ = gtk_application_new(app->context_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    if (!app->gtk_) return common::fail("cannot create the application");

    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    auto secure = [security](const std::string& name) {
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    };
    for (auto& s : schemes_) {
        secure(s.name);
        app->schemes_.push_back(s.name);
        auto* reg = new Registered{app, s.name, std::move(s.async), std::move(s.sync)};
        webkit_web_context_register_uri_scheme(web, reg->name.c_str(), on_scheme_request, reg, nullptr);
    }
    secure("ipc");
    webkit_web_context_register_uri_scheme(
        web, "ipc", [](WebKitURISchemeRequest* r, gpointer data) { static_cast<App*>(data)->handle_ipc(r); }, app,
        nullptr);

    auto* run = new RunState{app, std::move(setup_)};
    g_signal_connect(app->gtk_, "activate", G_CALLBACK(on_activate), run);
    int status = g_application_run(G_APPLICATION(app->gtk_), 0, nullptr);
    return run->exit_status != 0 ? run->exit_status : status;
}

}  // namespace platform
