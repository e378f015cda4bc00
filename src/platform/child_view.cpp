// child_view.cpp — the overlay holder of a main web view, its child views, and the App's table of them.
//
// The handlers get the ChildView itself and are disconnected when it is detached or destroyed, while its own
// reference keeps the web view whole; the App drops its children when their window goes, so no handler outlives
// its ChildView. The hand-over to the main thread keeps its own state, so a waiter that gives up leaves nothing
// behind for the late step to touch.
#include "platform/child_view.h"

#include "platform/location.h"

#include "platform/app.h"
#include "platform/ui.h"
#include "platform/view_policy.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// Places extra web views over a window's main one and steers them by label. App::create_child
// builds a web view, stores its rectangle on the widget and wraps it in a ChildView, which
// connects the signal handlers before the first load starts. The overlay asks on_child_position
// for that rectangle at each allocation, so moving a view means replacing the stored value and
// queueing a new allocation. Closing goes through ChildView::detach, whether for one label or for
// a whole window's children. run_on_main lets another thread wait for a step done on the main
// thread.
constexpr const char* bounds_key = "tolvo-child-bounds";
constexpr const char* label_key = "quarn-window-label";

// Answering FALSE leaves a widget without stored bounds to GtkOverlay's default placement by its
// alignment; TRUE makes the overlay use the rectangle written here.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    auto* bounds = static_cast<ChildBounds*>(g_object_get_data(G_OBJECT(widget), bounds_key));
    if (!bounds) return FALSE;
    *allocation = {bounds->x, bounds->y, bounds->w, bounds->h};
    return TRUE;
}

}  // namespace

GtkWidget* make_view_holder(GtkWidget* main_view) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), main_view);
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    return overlay;
}

// The rectangle is a heap copy owned by the widget: setting the key again runs the deleter on the
// old copy, and the last one goes with the widget. Callers must not keep a pointer to it.
void keep_child_bounds(GtkWidget* child, ChildBounds bounds) {
    g_object_set_data_full(G_OBJECT(child), bounds_key, new ChildBounds(bounds),
                           [](gpointer p) { delete static_cast<ChildBounds*>(p); });
    // The parent does the placing, so the parent is what needs a new allocation. A view not yet
    // added to an overlay has no parent; its first allocation there reads the stored value.
    if (auto* parent = gtk_widget_get_parent(child)) gtk_widget_queue_allocate(parent);
}

ChildView::ChildView(std::string label, std::string window_label, GtkOverlay* overlay, WebKitWebView* view,
                     ChildConfig config)
    : label_(std::move(label)),
      window_label_(std::move(window_label)),
      overlay_(overlay),
      view_(GRef<WebKitWebView>::retain(view)),
      config_(std::move(config)) {
    ui::assert_main_thread();
    // Reads label_ because the parameter of the same name has been moved from. The widget gets its
    // own g_strdup copy, so the data stays valid if the view outlives this object.
    g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(label_.c_str()), g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

ChildView::~ChildView() { detach(); }

// May run more than once: App detaches explicitly and the destructor calls this again, when the
// empty view_ ends it at once. Afterwards the object still answers, but its view operations do
// nothing, return empty values or fail.
void ChildView::detach() {
    if (!view_) return;
    // Matches handlers by the `this` given at connect time. It comes before the removal so that
    // nothing the removal sets off can call back into this object.
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    // The view may already have left the overlay, and only a current child may be passed to
    // gtk_overlay_remove_overlay.
    if (overlay_ && gtk_widget_get_parent(GTK_WIDGET(view_.get())) == GTK_WIDGET(overlay_)) {
        gtk_overlay_remove_overlay(overlay_, GTK_WIDGET(view_.get()));
    }
    overlay_ = nullptr;
    // Dropped last, since the removal above releases the overlay's reference and this one keeps
    // the view valid until then.
    view_ = {};
}

WebKitWebView* ChildView::web_view() const {
    ui::assert_main_thread();
    return view_.get();
}

gboolean ChildView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
    // A page's request for a new window comes to "create" below; here only navigations of this web view.
    return detail::decide_policy(decision, type, static_cast<ChildView*>(self)->config_.navigation_allowed);
}

// Returning null tells WebKit that no view was made, so the request ends here after the handler
// has heard the address, or an empty string when there is none.
GtkWidget* ChildView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto& config = static_cast<ChildView*>(self)->config_;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (config.new_window) config.new_window(uri ? uri : "");
    return nullptr;
}

void ChildView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& config = static_cast<ChildView*>(self)->config_;
    // WebKit also emits the finished event after a failed load, so load_finished means that
    // loading ended, not that it succeeded.
    if (event == WEBKIT_LOAD_FINISHED && config.load_finished) config.load_finished();
}

void ChildView::hide() const {
    ui::assert_main_thread();
    if (view_) gtk_widget_set_visible(GTK_WIDGET(view_.get()), FALSE);
}
void ChildView::show() const {
    ui::assert_main_thread();
    if (view_) gtk_widget_set_visible(GTK_WIDGET(view_.get()), TRUE);
}
void ChildView::set_bounds(ChildBounds bounds) const {
    ui::assert_main_thread();
    if (view_) keep_child_bounds(GTK_WIDGET(view_.get()), bounds);
}
void ChildView::navigate(const std::string& url) const {
    ui::assert_main_thread();
    if (view_) webkit_web_view_load_uri(view_.get(), url.c_str());
}
// Success only means that the reload was started; its end arrives through on_load_changed.
Result<void> ChildView::reload() const {
    ui::assert_main_thread();
    if (!view_) return common::fail("the web view is gone");
    webkit_web_view_reload(view_.get());
    return {};
}
// No completion callback is passed, so the script's value and any exception it throws are not
// reported; success means it was handed to WebKit. The explicit length spares WebKit from looking
// for a terminating zero.
Result<void> ChildView::eval(const std::string& script) const {
    ui::assert_main_thread();
    if (!view_) return common::fail("the web view is gone");
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}
std::string ChildView::url() const {
    ui::assert_main_thread();
    const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
    return uri ? uri : "";
}
bool ChildView::can_go_back() const {
    ui::assert_main_thread();
    return view_ && webkit_web_view_can_go_back(view_.get());
}
bool ChildView::can_go_forward() const {
    ui::assert_main_thread();
    return view_ && webkit_web_view_can_go_forward(view_.get());
}

Result<std::shared_ptr<ChildView>> App::create_child(const std::string& window_label, ChildConfig config) {
    ui::assert_main_thread();
    // Labels are unique across the whole App, not per window: with "a" open over one window,
    // asking for "a" over another fails here before any widget is made.
    if (children_.contains(config.label)) return common::fail("a web view labelled " + config.label + " exists");
    auto window = this->window(window_label);
    if (!window || !window->web_view()) return common::fail("no window labelled " + window_label);
    // The main view's parent is the overlay from make_view_holder. A window built without that
    // holder fails the type check below, which also rejects a null parent.
    auto* overlay = gtk_widget_get_parent(GTK_WIDGET(window->web_view()));
    if (!GTK_IS_OVERLAY(overlay)) return common::fail("the window " + window_label + " holds no child views");

    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Both properties can be set only at construction, hence g_object_new. The view takes its own
    // reference to the content manager, so the local one may go at return.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                              "network-session", session_, nullptr));
    gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    // Stored before the view joins the overlay, so its first allocation already finds the
    // rectangle.
    keep_child_bounds(GTK_WIDGET(view), config.bounds);
    // The location belongs to the window's own page only: a child view's requests are always refused.
    decide_location_requests(view, [refused = config.location_refused](std::function<void(bool)> answer) {
        if (refused) refused();
        answer(false);
    });
    // Copied out because config is moved into the ChildView below, while the label and the address
    // are still needed after that.
    auto label = config.label;
    auto url = config.url;
    auto child = std::make_shared<ChildView>(label, window_label, GTK_OVERLAY(overlay), view, std::move(config));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
    children_.emplace(label, child);
    // Loading comes last: by now the policy handler is connected, so the first navigation is also
    // put to navigation_allowed.
    webkit_web_view_load_uri(view, url.c_str());
    return child;
}

std::shared_ptr<ChildView> App::child(std::string_view label) const {
    ui::assert_main_thread();
    auto it = children_.find(label);
    return it == children_.end() ? nullptr : it->second;
}

std::vector<std::string> App::child_labels() const {
    ui::assert_main_thread();
    std::vector<std::string> labels;
    for (const auto& [label, child] : children_) labels.push_back(label);
    return labels;
}

void App::close_child(std::string_view label) {
    ui::assert_main_thread();
    auto it = children_.find(label);
    if (it == children_.end()) return;
    // This copy keeps the child alive past the erase. Detaching explicitly matters because other
    // holders of the shared pointer could otherwise keep the view in the window.
    auto child = it->second;
    children_.erase(it);
    child->detach();
}

// Erasing invalidates only the erased entry's iterator, so the loop goes on from the one erase
// returns and steps forward itself only when it keeps an entry.
void App::forget_children_of(const std::string& window_label) {
    for (auto it = children_.begin(); it != children_.end();) {
        if (it->second->window_label() == window_label) {
            it->second->detach();
            it = children_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace ui {

// The work runs without the lock, so a waiter can time out while it is still busy. With a limit of
// 200 ms and work taking 500 ms, this returns false after about 200 ms; the work then sets `done`
// in the Shared record, which the posted step still owns.
bool run_on_main(std::function<void()> work, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    post([shared, work = std::move(work)] {
        work();
        std::lock_guard guard(shared->lock);
        shared->done = true;
        shared->done_cv.notify_all();
    });
    std::unique_lock guard(shared->lock);
    // Waiting without a deadline needs its own branch: wait_for adds the limit to the current
    // time, and the largest millisecond count would overflow there.
    if (limit == std::chrono::milliseconds::max()) {
        shared->done_cv.wait(guard, [&] { return shared->done; });
        return true;
    }
    // The predicate covers work that ended before the wait began and wakeups without a cause; the
    // result is the value of `done` when waiting stops.
    return shared->done_cv.wait_for(guard, limit, [&] { return shared->done; });
}

}  // namespace ui

}  // namespace platform
