// child_view.h — web views laid over a window's main web view, each known by a label of its own.
//
// A window's main web view sits alone in a GtkOverlay; a child view is an overlay child placed exactly at the
// rectangle it keeps (logical points from the top left of the main web view), read by the overlay's
// "get-child-position" so the placement never waits on anyone's lock. A child view gets an outside URL, a user
// content manager with no script at all (no IPC object either), the shared network session and WebKit's other
// defaults. Its handlers run on the main thread and must not block: the navigation rule answers at once, the
// new-window handler only hears the URL (no window is ever made), the load handler hears finished loads only.
//
// Everything here is main-thread only, except `run_on_main`, which pool threads use to carry a step over to the
// main thread and wait for it. A child whose window closed does nothing and answers empty.
#pragma once

#include "common/result.h"
#include "platform/gobject.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <string>

namespace platform {

struct ChildBounds {
    int x = 0, y = 0, w = 0, h = 0;
};

struct ChildConfig {
    std::string label;
    std::string url;
    ChildBounds bounds;
    std::function<bool(const std::string& url)> navigation_allowed;
    std::function<void(const std::string& url)> new_window;
    std::function<void()> load_finished;
    std::function<void()> location_refused;  // the view asked for the location, which it never gets
};

class ChildView {
public:
    ChildView(std::string label, std::string window_label, GtkOverlay* overlay, WebKitWebView* view,
              ChildConfig config);
    ~ChildView();
    ChildView(const ChildView&) = delete;
    ChildView& operator=(const ChildView&) = delete;

    const std::string& label() const { return label_; }
    const std::string& window_label() const { return window_label_; }
    WebKitWebView* web_view() const;

    void hide() const;
    void show() const;
    void set_bounds(ChildBounds bounds) const;
    void navigate(const std::string& url) const;
    Result<void> reload() const;
    Result<void> eval(const std::string& script) const;
    // Empty when the view cannot tell.
    std::string url() const;
    bool can_go_back() const;
    bool can_go_forward() const;

    // Takes the view out of its window; the App forgets the label (App::close_child).
    void detach();

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);

    std::string label_;
    std::string window_label_;
    GtkOverlay* overlay_;  // null once detached or the window is gone
    GRef<WebKitWebView> view_;
    ChildConfig config_;
};

// The holder of a window's main web view: a GtkOverlay that places child views at their own rectangles.
GtkWidget* make_view_holder(GtkWidget* main_view);
// Where a child view goes, kept on the widget for the overlay's placement.
void keep_child_bounds(GtkWidget* child, ChildBounds bounds);

namespace ui {

// Runs `work` on the main thread and waits at most `limit` for it to end; false when it did not end in time (it may
// still run later, so it must hold what it touches by itself). From a pool thread only: a main thread that waited
// on itself would never wake.
bool run_on_main(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::milliseconds::max());

}  // namespace ui

}  // namespace platform
