// view_floor.cpp — the floor of the capture benchmark: a bare GTK 4 + WebKitGTK window of 1280 × 800 with two web
// views laid over its main one, taking in a loop what one capture takes: the main view's snapshot cut to the
// window's region and encoded as PNG, each overlay's whole snapshot encoded as PNG, all three in base64.
//
// Usage: bench_view_floor MAIN_URL OVERLAY_URL CALLS. Prints {"times": [ms, ...]} and quits.
//
// The print benchmark's plain work: bench_view_floor decode TEXT_FILE OUT_FILE CALLS decodes the base64 text of the
// file and writes the bytes to OUT_FILE, CALLS times, and prints {"times": [ms, ...]}.
#include "common/base64.h"
#include "common/files.h"
#include "platform/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Bench {
    WebKitWebView* main = nullptr;
    std::vector<WebKitWebView*> overlays;
    int loaded = 0, calls = 0, done = 0;
    gint64 started = 0;
    std::vector<double> times;
    std::size_t bytes = 0;
    GMainLoop* loop = nullptr;
};

void next_call(Bench& bench);

void take(Bench& bench, std::size_t index) {
    WebKitWebView* view = index == 0 ? bench.main : bench.overlays[index - 1];
    std::optional<platform::SnapRect> rect;
    if (index == 0) rect = platform::SnapRect{0, 0, 1280, 800};
    platform::snapshot(view, rect, [&bench, index](Result<std::string> png) {
        if (!png) {
            std::fprintf(stderr, "snapshot failed: %s\n", png.error().c_str());
            std::exit(1);
        }
        gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png->data()), png->size());
        bench.bytes += std::strlen(text);
        g_free(text);
        if (index < bench.overlays.size()) return take(bench, index + 1);
        bench.times.push_back((g_get_monotonic_time() - bench.started) / 1000.0);
        next_call(bench);
    });
}

void next_call(Bench& bench) {
    if (bench.done++ == bench.calls) {
        std::string out = "{\"times\":[";
        for (std::size_t i = 0; i < bench.times.size(); ++i) out += (i ? "," : "") + std::to_string(bench.times[i]);
        std::printf("%s],\"base64Bytes\":%zu}\n", out.c_str(),
                    bench.bytes / std::max<std::size_t>(1, bench.times.size()));
        std::fflush(stdout);
        g_main_loop_quit(bench.loop);
        return;
    }
    bench.started = g_get_monotonic_time();
    take(bench, 0);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& bench = *static_cast<Bench*>(data);
    if (event != WEBKIT_LOAD_FINISHED || ++bench.loaded != 3) return;
    g_timeout_add_once(
        1500, [](gpointer d) { next_call(*static_cast<Bench*>(d)); }, &bench);
}

WebKitWebView* overlay_at(GtkOverlay* holder, int x, int y) {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_START);
    gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_START);
    gtk_widget_set_margin_start(GTK_WIDGET(view), x);
    gtk_widget_set_margin_top(GTK_WIDGET(view), y);
    gtk_widget_set_size_request(GTK_WIDGET(view), 400, 300);
    gtk_overlay_add_overlay(holder, GTK_WIDGET(view));
    return view;
}

}  // namespace

int decode(const char* text_file, const char* out_file, int calls) {
    auto text = common::read_file(text_file);
    if (!text) return 1;
    std::string out = "{\"times\":[";
    for (int i = 0; i < calls; ++i) {
        gint64 start = g_get_monotonic_time();
        auto bytes = common::base64::decode(*text);
        int fd = ::open(out_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (!bytes || fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
            return 1;
        }
        ::close(fd);
        out += (i ? "," : "") + std::to_string((g_get_monotonic_time() - start) / 1000.0);
    }
    std::printf("%s]}\n", out.c_str());
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "decode") return decode(argv[2], argv[3], std::atoi(argv[4]));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MAIN_URL OVERLAY_URL CALLS\n", argv[0]);
        return 2;
    }
    gtk_init();
    Bench bench;
    bench.calls = std::atoi(argv[3]);
    bench.loop = g_main_loop_new(nullptr, FALSE);
    auto* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(window, 1280, 800);
    auto* holder = GTK_OVERLAY(gtk_overlay_new());
    bench.main = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_overlay_set_child(holder, GTK_WIDGET(bench.main));
    bench.overlays = {overlay_at(holder, 100, 100), overlay_at(holder, 700, 300)};
    gtk_window_set_child(window, GTK_WIDGET(holder));
    g_signal_connect(bench.main, "load-changed", G_CALLBACK(on_load), &bench);
    webkit_web_view_load_uri(bench.main, argv[1]);
    for (auto* view : bench.overlays) {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &bench);
        webkit_web_view_load_uri(view, argv[2]);
    }
    gtk_window_present(window);
    g_main_loop_run(bench.loop);
    return 0;
}
