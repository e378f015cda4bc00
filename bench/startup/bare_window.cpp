// bare_window.cpp — the floor that tolvo-desktop is measured against: the least a GTK 4 + WebKitGTK 6.0 program
// must do to show one page from a custom URI scheme.
//
// Usage: bench_bare_window FOLDER [SOCKET [windows]]. "bench://app/<path>" serves FOLDER/<path>; the window opens
// "bench://app/index.html" at 1280x860. "benchipc://localhost/..." answers every POST with one fixed JSON text and
// does no other work, which is the floor of the IPC benchmark; "benchipc://localhost/<name>.frame" answers with the
// bytes of FOLDER/<name>.frame instead (read once, then kept), so a page can meet the answers a real command would
// give without any command's work. Both schemes are registered as secure and
// CORS-enabled, as the window shell registers its own, and the IPC answers carry the same CORS headers as the
// shell's, so a page sees the same transport. With SOCKET, the floor of the agent benchmark: a Unix socket there
// takes one connection; each line it reads becomes one script evaluation, `window.__benchAgent(<line>)`, and the
// body of each POST to "benchipc://localhost/agent" goes back to the connection as one line. With SOCKET and
// "windows", the floor of the agent window benchmark: each line names a page, which opens in a second window of its
// own ("bench://app/<line>", 500x600) whose finished load prints "loaded <uri>" on the standard output; the line
// "close" destroys the newest such window and prints "closed". Everything runs on the GTK main thread; the program
// runs until its first window closes or it is killed.
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace {

const char* folder;
WebKitWebView* page_view;
GDataInputStream* agent_in;
GOutputStream* agent_out;
bool windows_mode;
std::vector<GtkWidget*> second_windows;

void read_agent_line();

void second_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded %s\n", webkit_web_view_get_uri(view));
    std::fflush(stdout);
}

// The least a program does to show a page in a window of its own.
void second_window(const char* line) {
    if (std::strcmp(line, "close") == 0) {
        if (!second_windows.empty()) {
            gtk_window_destroy(GTK_WINDOW(second_windows.back()));
            second_windows.pop_back();
        }
        std::printf("closed\n");
        std::fflush(stdout);
        return;
    }
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(second_loaded), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("bench://app/") + line).c_str());
    gtk_window_present(GTK_WINDOW(window));
    second_windows.push_back(window);
}

void agent_line(GObject* source, GAsyncResult* result, gpointer) {
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    if (!line) return;
    if (windows_mode) {
        second_window(line);
    } else {
        std::string script = std::string("window.__benchAgent(") + line + ");";
        webkit_web_view_evaluate_javascript(page_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    g_free(line);
    read_agent_line();
}

void read_agent_line() {
    g_data_input_stream_read_line_async(agent_in, G_PRIORITY_DEFAULT, nullptr, agent_line, nullptr);
}

gboolean agent_connected(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
    if (agent_in) return FALSE;
    g_object_ref(connection);  // kept for the life of the program
    agent_in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    agent_out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    read_agent_line();
    return TRUE;
}

const char* mime_of(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (dot && std::strcmp(dot, ".js") == 0) return "text/javascript; charset=utf-8";
    if (dot && std::strcmp(dot, ".css") == 0) return "text/css; charset=utf-8";
    return "text/html; charset=utf-8";
}

void serve_file(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    char* file = g_build_filename(folder, path, nullptr);
    char* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file, &data, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    } else {
        GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
        g_object_unref(stream);
    }
    g_free(file);
}

// Mirrors the shell's IPC answers: a pre-flight gets 204 with the allowed method and header, a call gets its JSON
// with the request's Origin allowed and Content-Type in the header map (WebKit hides it from the page otherwise).
// The bytes of a canned answer, FOLDER/<name>.frame for a path "/<name>.frame" of plain characters; null for any
// other path.
GBytes* canned_answer(const char* path) {
    static std::map<std::string, GBytes*> kept;
    std::string name = path && path[0] == '/' ? path + 1 : "";
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".frame") != 0 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos || name[0] == '.') {
        return nullptr;
    }
    if (auto found = kept.find(name); found != kept.end()) return found->second;
    char* file = g_build_filename(folder, name.c_str(), nullptr);
    char* data = nullptr;
    gsize size = 0;
    GBytes* bytes = g_file_get_contents(file, &data, &size, nullptr) ? g_bytes_new_take(data, size) : nullptr;
    g_free(file);
    if (bytes) kept.emplace(name, bytes);
    return bytes;
}

void answer_ipc(WebKitURISchemeRequest* request, gpointer) {
    static const char json[] = "{\"bench\":true}";
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    bool preflight = method && std::strcmp(method, "OPTIONS") == 0;

    // A handler can only use bytes it has read: the body is taken into native memory, then dropped, so the floor
    // carries the transport's whole cost and nothing of the shell's work.
    std::string bytes;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        if (const char* length = in ? soup_message_headers_get_one(in, "Content-Length") : nullptr) {
            bytes.reserve(std::strtoull(length, nullptr, 10));
        }
        char chunk[1 << 16];
        for (gssize n; (n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr)) > 0;) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        g_object_unref(body);
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!preflight && agent_out && path && std::strcmp(path, "/agent") == 0) {
        bytes += '\n';
        g_output_stream_write_all(agent_out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr);
    }

    GBytes* canned = preflight ? nullptr : canned_answer(webkit_uri_scheme_request_get_path(request));
    GInputStream* stream =
        canned ? g_memory_input_stream_new_from_bytes(canned)
               : g_memory_input_stream_new_from_data(preflight ? "" : json, preflight ? 0 : sizeof json - 1, nullptr);
    gsize length = canned ? g_bytes_get_size(canned) : preflight ? 0 : sizeof json - 1;
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, preflight ? 204 : 200, nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (origin) soup_message_headers_append(out, "Access-Control-Allow-Origin", origin);
    if (preflight) {
        soup_message_headers_append(out, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(out, "Access-Control-Allow-Headers", "Content-Type");
    } else {
        const char* type = canned ? "application/octet-stream" : "application/json";
        soup_message_headers_append(out, "Content-Type", type);
        soup_message_headers_append(out, "Content-Length", std::to_string(length).c_str());
        webkit_uri_scheme_response_set_content_type(response, type);
    }
    webkit_uri_scheme_response_set_http_headers(response, out);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "windows") != 0)) {
        std::fprintf(stderr, "usage: %s FOLDER [SOCKET [windows]]\n", argv[0]);
        return 2;
    }
    folder = argv[1];
    windows_mode = argc == 4;
    gtk_init();

    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"bench", "benchipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "bench", serve_file, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "benchipc", answer_ipc, nullptr, nullptr);

    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    page_view = WEBKIT_WEB_VIEW(view);
    if (argc >= 3) {
        GSocketService* service = g_socket_service_new();
        GSocketAddress* address = g_unix_socket_address_new(argv[2]);
        GError* error = nullptr;
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
            std::fprintf(stderr, "cannot listen on %s: %s\n", argv[2], error->message);
            return 1;
        }
        g_object_unref(address);
        g_signal_connect(service, "incoming", G_CALLBACK(agent_connected), nullptr);
        g_socket_service_start(service);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    gtk_window_present(GTK_WINDOW(window));

    bool open = true;
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { *static_cast<bool*>(data) = false; }), &open);
    while (open) g_main_context_iteration(nullptr, TRUE);
    return 0;
}
