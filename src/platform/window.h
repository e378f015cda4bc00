// window.h — a top-level window holding one web view, both known by the window's label.
//
// Created only on the main thread by App::create_window and owned by the App until the window closes; all methods
// are main-thread only (debug builds stop when called elsewhere). When the GtkWindow is destroyed the Window lets go
// of its signal handlers and of the GTK and WebKit objects; a Window that somebody still holds after that does
// nothing and hands out null widgets, so no handler or caller ever reaches a dead web view.
//
// A window may be fixed in size, belong to another (transient for it: the window manager keeps it in front of that
// window and centres it there) and be kept above other windows. Keeping above is asked of the window manager on X11
// only; Wayland has no way for a client to ask it. Its `destroyed` event runs once, however the window is closed:
// by the user, the window manager or `destroy`.
//
// Initialization scripts run at the start of every document they apply to, before the page's own scripts, in the
// order given. The navigation rule is asked for every navigation of the web view; the new-window rule for every
// page request of a new window, with whether a person asked (no window is ever opened by the shell itself).
// Downloads are refused in every web view (see App): a response the view cannot show is ignored, not saved. The
// shell installs no native drop handler, so files dropped on the window reach the page as web drag-and-drop events.
#pragma once

#include "common/result.h"
#include "platform/gobject.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct InitScript {
    std::string source;
    bool main_frame_only = true;
};

enum class NewWindowAnswer { deny };

struct NewWindowRequest {
    std::string url;
    bool user_gesture = false;  // WebKit's own record that a person's click or key led to the request
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    std::vector<InitScript> scripts;
    std::function<bool(const std::string& url)> navigation_allowed;
    std::function<NewWindowAnswer(const NewWindowRequest& request)> new_window;
    bool devtools = false;            // web inspector available
    bool menu_bar = false;            // shows the application's menu bar (App::set_menu) above the web view
    std::function<void()> committed;  // a new document of the main frame took over the web view
    bool resizable = true;
    std::string transient_for;        // the label of the window this one belongs to; empty for none
    bool keep_above = false;          // above other windows, where the window manager can be asked (X11)
    std::function<void()> destroyed;  // the GtkWindow is gone; runs on the main thread, before the App forgets it
};

class Window {
public:
    Window(std::string label, GtkWindow* window, WebKitWebView* web_view, WindowConfig config);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    // Null once the window is closed.
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;
    // The URL of the document the main frame shows (set when a load commits), empty before the first.
    const std::string& committed_url() const;

    // Evaluates script in the web view's main frame; the result is not examined.
    void eval(const std::string& script) const;
    // The same, telling `done` whether the script ran: one that throws, or a web view that is closed, is a failure
    // with WebKit's text. `done` runs later on the main thread, never inside this call.
    void eval(const std::string& script, std::function<void(Result<void>)> done) const;
    // The same, handing `done` the script's value as text (JavaScript's String of it) when it ran.
    void eval_text(const std::string& script, std::function<void(Result<std::string>)> done) const;
    // Runs `body` in the main frame as the body of a function whose parameters are the names in `args`, each given
    // its text (UTF-8); the result is not examined. The source is the same however the arguments vary, so the web
    // process compiles it once where an eval of changing text is compiled anew each time.
    void call(const std::string& body, const std::vector<std::pair<std::string, std::string>>& args) const;
    void open_inspector() const;
    void load(const std::string& url) const;
    // Brings the window out of the minimised state and gives it the focus.
    void present() const;
    // Gives the web view the keyboard focus within the window.
    void focus_view() const;
    // Closes the window at once, without a close request the page or the user could refuse.
    void destroy() const;
    // The native window's title; empty once the window is closed.
    std::string title() const;
    void set_title(const std::string& title) const;

    const WindowConfig& config() const { return config_; }

private:
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_title_changed(WebKitWebView*, GParamSpec*, gpointer self);
    static void on_map(GtkWidget*, gpointer self);
    void let_go();

    std::string label_;
    GtkWindow* window_;  // owned by GTK's window list; null once destroyed
    // One reference of our own: GTK takes the child down before the window's "destroy" runs, and the handlers
    // are disconnected there from a web view that is still whole.
    GRef<WebKitWebView> web_view_;
    WindowConfig config_;
    std::string committed_url_;
};

// The label of the window that holds a web view, or empty for a web view the shell did not make.
std::string label_of(WebKitWebView* web_view);

}  // namespace platform
