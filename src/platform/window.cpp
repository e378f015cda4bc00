// window.cpp — a GtkApplicationWindow with one WebKitWebView as its child, and the web view's two rules.
#include "platform/window.h"

namespace platform {
namespace {
constexpr const char* label_key = "quarn-window-label";

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* config = static_cast<WindowConfig*>(data);
    // A page's request for a new window comes to "create" below; here only navigations of this web view.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (config->navigation_allowed && !config->navigation_allowed(url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Every new window a page asks for (window.open, a link with a target of its own) arrives here. The rule sees
// the URL; the answer is always "deny": no web view is made and this one does not navigate.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* config = static_cast<WindowConfig*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (config->new_window) config->new_window(uri ? uri : "");
    return nullptr;
}
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* config = static_cast<WindowConfig*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && config->committed) config->committed();
}
}  // namespace

Window::Window(std::string label, GtkWindow* window, WebKitWebView* web_view, WindowConfig config)
    : label_(std::move(label)), window_(window), web_view_(web_view), config_(std::move(config)) {
    g_object_set_data_full(G_OBJECT(web_view_), label_key, g_strdup(label_.c_str()), g_free);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), &config_);
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), &config_);
    g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), &config_);
}

void Window::eval(const std::string& script) const {
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void Window::open_inspector() const { webkit_web_inspector_show(webkit_web_view_get_inspector(web_view_)); }
void Window::load(const std::string& url) const { webkit_web_view_load_uri(web_view_, url.c_str()); }
void Window::present() const {
    gtk_window_unminimize(window_);
    gtk_window_present(window_);
}

std::string label_of(WebKitWebView* web_view) {
    if (!web_view) return {};
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(web_view), label_key));
    return label ? label : "";
}

}  // namespace platform
