// window.h — a top-level window holding one web view, both known by the window's label.
//
// Created only on the main thread by App::create_window and owned by the App until the window closes; all methods
// are main-thread only. Initialization scripts run at the start of every document they apply to, before the page's
// own scripts, in the order given. The navigation rule is asked for every navigation of the web view; the
// new-window rule for every page request of a new window (no window is ever opened by the shell itself). The shell
// installs no native drop handler, so files dropped on the window reach the page as web drag-and-drop events.
#pragma once

#include "platform/gobject.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct InitScript {
    std::string source;
    bool main_frame_only = true;
};

enum class NewWindowAnswer { deny };

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    std::vector<InitScript> scripts;
    std::function<bool(const std::string& url)> navigation_allowed;
    std::function<NewWindowAnswer(const std::string& url)> new_window;
    bool devtools = false;  // web inspector available
    std::function<void()> committed;  // a new document of the main frame took over the web view
};

class Window {
public:
    Window(std::string label, GtkWindow* window, WebKitWebView* web_view, WindowConfig config);

    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }

    // Evaluates script in the web view's main frame; the result is not examined.
    void eval(const std::string& script) const;
    void open_inspector() const;
    void load(const std::string& url) const;
    // Brings the window out of the minimised state and gives it the focus.
    void present() const;

    const WindowConfig& config() const { return config_; }

private:
    std::string label_;
    GtkWindow* window_;  // owned by GTK's window list
    WebKitWebView* web_view_;
    WindowConfig config_;
};

// The label of the window that holds a web view, or empty for a web view the shell did not make.
std::string label_of(WebKitWebView* web_view);

}  // namespace platform
