// page_print.cpp — the web view's "print" signal, left to WebKit's own dialog, and the end of each operation.
//
// Each operation carries a small record in its object data; GLib frees that record when the operation goes, which is
// the one moment we know the dialog is over whatever the user did. Main thread.
#include "platform/page_print.h"

#include "platform/ui.h"

#include <memory>

namespace platform {
namespace {

struct Watch {
    std::function<void()> opening;
    std::function<void(bool)> closed;
};

struct Request {
    std::function<void(bool)> closed;
    bool printed = false;
};

void end_request(gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    if (request->closed) request->closed(request->printed);
}

void on_finished(WebKitPrintOperation*, gpointer data) { static_cast<Request*>(data)->printed = true; }

gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    auto* request = new Request{watch->closed};
    g_object_set_data_full(G_OBJECT(operation), "tolvo-print-request", request, end_request);
    g_signal_connect(operation, "finished", G_CALLBACK(on_finished), request);
    if (watch->opening) watch->opening();
    return FALSE;  // WebKit's own handler runs the dialog, for the frame that asked
}

void free_watch(gpointer data, GClosure*) { delete static_cast<Watch*>(data); }

}  // namespace

void watch_page_print(WebKitWebView* view, std::function<void()> opening, std::function<void(bool printed)> closed) {
    ui::assert_main_thread();
    if (!view) return;
    g_signal_connect_data(view, "print", G_CALLBACK(on_print), new Watch{std::move(opening), std::move(closed)},
                          free_watch, GConnectFlags(0));
}

}  // namespace platform
