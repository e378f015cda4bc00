// window.cpp — a GtkApplicationWindow with one WebKitWebView as its child, and the web view's rules.
//
// The handlers get the Window itself and are disconnected in the window's "destroy" while the Window's own
// reference keeps the web view whole, so none of them outlives its Window or runs against a web view that is going.
// Finished loads and page titles are logged at debug level under "quarn": they are how a load is timed and what a
// page shows is seen from outside.
#include "platform/window.h"

#include "common/log.h"
#include "platform/ui.h"
#include "platform/view_policy.h"
#include "platform/x11.h"

namespace platform {
namespace {
constexpr const char* label_key = "quarn-window-label";

const auto& log() {
    static auto logger = logging::target("quarn");
    return logger;
}
}  // namespace

Window::Window(std::string label, GtkWindow* window, WebKitWebView* web_view, WindowConfig config)
    : label_(std::move(label)),
      window_(window),
      web_view_(GRef<WebKitWebView>::retain(web_view)),
      config_(std::move(config)) {
    ui::assert_main_thread();
    g_object_set_data_full(G_OBJECT(web_view), label_key, g_strdup(label_.c_str()), g_free);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(web_view, "notify::title", G_CALLBACK(on_title_changed), this);
    // GDK writes the window manager's state hints afresh each time it maps the window, so the wish to stay above
    // is added after every map of it.
    if (config_.keep_above) g_signal_connect_after(window_, "map", G_CALLBACK(on_map), this);
}

Window::~Window() { let_go(); }

void Window::let_go() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(web_view_.get(), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    window_ = nullptr;
    web_view_ = {};
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    auto destroyed = std::move(window->config_.destroyed);
    window->let_go();
    if (destroyed) destroyed();
}

void Window::on_map(GtkWidget* widget, gpointer) { x11::keep_above(GTK_WINDOW(widget)); }

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
    // A page's request for a new window comes to "create" below; here only navigations of this web view.
    return detail::decide_policy(decision, type, static_cast<Window*>(self)->config_.navigation_allowed);
}

// Every new window a page asks for (window.open, a link with a target of its own) arrives here. The rule sees
// the URL and whether a person asked; the answer is always "deny": no web view is made and this one does not
// navigate.
GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto& config = static_cast<Window*>(self)->config_;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (config.new_window) {
        config.new_window({uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE});
    }
    return nullptr;
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (event == WEBKIT_LOAD_FINISHED && log()->should_log(spdlog::level::debug)) {
        const char* uri = webkit_web_view_get_uri(view);
        log()->debug("window {}: loaded {}", window->label_, uri ? uri : "");
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    window->committed_url_ = uri ? uri : "";
    if (window->config_.committed) window->config_.committed();
}

void Window::on_title_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
    const char* title = webkit_web_view_get_title(view);
    log()->debug("window {}: page title {}", static_cast<Window*>(self)->label_, title ? title : "");
}

GtkWindow* Window::gtk_window() const {
    ui::assert_main_thread();
    return window_;
}
WebKitWebView* Window::web_view() const {
    ui::assert_main_thread();
    return web_view_.get();
}
const std::string& Window::committed_url() const {
    ui::assert_main_thread();
    return committed_url_;
}

void Window::eval(const std::string& script) const {
    ui::assert_main_thread();
    if (!web_view_) return;
    webkit_web_view_evaluate_javascript(web_view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void Window::call(const std::string& body, const std::vector<std::pair<std::string, std::string>>& args) const {
    ui::assert_main_thread();
    if (!web_view_) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, text] : args) {
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(text.c_str()));
    }
    // The floating dictionary is taken over by WebKit.
    webkit_web_view_call_async_javascript_function(web_view_.get(), body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

void Window::eval(const std::string& script, std::function<void(Result<void>)> done) const {
    eval_text(script, [done = std::move(done)](Result<std::string> value) {
        if (!value) return done(common::fail(value.error()));
        done({});
    });
}

void Window::eval_text(const std::string& script, std::function<void(Result<std::string>)> done) const {
    ui::assert_main_thread();
    if (!web_view_) {
        ui::post([done = std::move(done)] { done(common::fail("the window is closed")); });
        return;
    }
    // The callback owns `done` and is called exactly once by WebKit, also when the view goes away meanwhile.
    using Done = std::function<void(Result<std::string>)>;
    auto* owned = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        web_view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GErrorOut error;
            GRef<JSCValue> value = GRef<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
            if (!value) {
                (*done)(common::fail(error ? error->message : "the script did not run"));
                return;
            }
            GChars text(jsc_value_to_string(value.get()));
            (*done)(std::string(text ? text.get() : ""));
        },
        owned);
}

void Window::open_inspector() const {
    ui::assert_main_thread();
    if (web_view_) webkit_web_inspector_show(webkit_web_view_get_inspector(web_view_.get()));
}
void Window::load(const std::string& url) const {
    ui::assert_main_thread();
    if (web_view_) webkit_web_view_load_uri(web_view_.get(), url.c_str());
}
void Window::present() const {
    ui::assert_main_thread();
    if (!window_) return;
    gtk_window_unminimize(window_);
    gtk_window_present(window_);
}

void Window::focus_view() const {
    ui::assert_main_thread();
    if (web_view_) gtk_widget_grab_focus(GTK_WIDGET(web_view_.get()));
}
void Window::destroy() const {
    ui::assert_main_thread();
    if (window_) gtk_window_destroy(window_);
}
std::string Window::title() const {
    ui::assert_main_thread();
    const char* title = window_ ? gtk_window_get_title(window_) : nullptr;
    return title ? title : "";
}
void Window::set_title(const std::string& title) const {
    ui::assert_main_thread();
    if (window_) gtk_window_set_title(window_, title.c_str());
}

std::string label_of(WebKitWebView* web_view) {
    if (!web_view) return {};
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(web_view), label_key));
    return label ? label : "";
}

}  // namespace platform
