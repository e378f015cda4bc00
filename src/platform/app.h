// app.h — the window shell's application and its builder.
//
// The Builder collects everything that must exist before the event loop starts: facilities, managed state,
// custom URI schemes, the one invoke handler of page commands and the setup hook. `run` creates the application
// from the generated context, registers the schemes with WebKit (each also secure and CORS-enabled, so pages
// served from them are secure contexts and may call the IPC scheme), runs the setup hook once when the event loop
// starts, before any window shows, and then runs the loop on the calling thread until the last window closes.
//
// Managed state is registered by type, once per type, and lives until the process ends: the App itself is never
// destroyed, because plain threads and pool tasks may still hold it while the process exits. `state<T>()` may be
// called from any thread; windows are main-thread only.
#pragma once

#include "common/result.h"
#include "platform/child_view.h"
#include "platform/context.h"
#include "platform/invoke.h"
#include "platform/menu.h"
#include "platform/paths.h"
#include "platform/scheme.h"
#include "platform/window.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform {

class App;
using SetupHook = std::function<Result<void>(App&)>;

// Holds values by type. Shared by the Builder (before the application exists) and the App.
class StateMap {
public:
    StateMap() = default;
    StateMap(StateMap&& other) noexcept : values_(std::move(other.values_)) {}

    template <class T>
    void put(std::shared_ptr<T> value) {
        std::lock_guard guard(lock_);
        values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard guard(lock_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class App {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        state_.put<T>(std::move(value));
    }
    // The registered value of that type, or null when none is registered.
    template <class T>
    std::shared_ptr<T> state() const {
        return state_.get<T>();
    }

    const Context& context() const { return context_; }
    const PathResolver& path() const { return paths_; }

    // Main thread only.
    Result<std::shared_ptr<Window>> create_window(WindowConfig config);
    std::shared_ptr<Window> window(std::string_view label) const;
    // Every open window, in no particular order.
    std::vector<std::shared_ptr<Window>> windows() const;
    // Child web views over a window's main web view, by their own labels (child_view.h). Main thread only.
    Result<std::shared_ptr<ChildView>> create_child(const std::string& window_label, ChildConfig config);
    std::shared_ptr<ChildView> child(std::string_view label) const;
    std::vector<std::string> child_labels() const;
    void close_child(std::string_view label);
    // Any thread: whether a window of that label is open now. It may close right after; what must reach the
    // window still goes through the main thread and `window`.
    bool has_window(std::string_view label) const;

    // True when the scheme of the origin (or of a URL) is one of the application's own URI schemes.
    bool is_local_origin(std::string_view origin) const;

    // The window shell's standard menu bar for this application (Menu::standard), not yet shown.
    std::shared_ptr<Menu> default_menu() const;
    // Main thread. Shows `menu` as the menu bar of the windows made with `menu_bar`, now and later; `handler` hears
    // each click with the item's id, after the shell has answered its own "about" and "quit".
    void set_menu(std::shared_ptr<Menu> menu, std::function<void(App&, const std::string& id)> handler);
    // Main thread; the menu set last, or null.
    std::shared_ptr<Menu> menu() const { return menu_; }

    // Starts the program anew in this process (the same process id): the executable path it started from, which
    // after an update names the new program, with the same arguments and environment. Every descriptor above 2 is
    // closed on the way, so no database lock or socket of this run reaches the next. Returns only on failure.
    Result<void> restart();

    // The window shell makes the one App of the program in Builder::run. An App made directly has no windows and
    // no display; tests use one to run commands. The thread that makes the App is its main thread.
    App(Context context, StateMap&& state = {});

private:
    friend class Builder;

    Context context_;
    PathResolver paths_;
    StateMap state_;
    InvokeHandler invoke_;
    std::vector<std::string> schemes_;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
    std::shared_ptr<Menu> menu_;
    std::string executable_;  // as the program started
    std::map<std::string, std::shared_ptr<ChildView>, std::less<>> children_;
    mutable std::mutex open_lock_;
    std::set<std::string, std::less<>> open_;  // the labels of windows_, for other threads
    GtkApplication* gtk_ = nullptr;
    WebKitNetworkSession* session_ = nullptr;

    void handle_ipc(WebKitURISchemeRequest* request);
    void show_menu_bar(GtkWindow* window);
    void forget_children_of(const std::string& window_label);
};

class Builder {
public:
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        state_.put<T>(std::move(value));
        return *this;
    }
    Builder& register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler);
    Builder& register_uri_scheme(std::string scheme, SyncSchemeHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Creates the application and runs its event loop. Returns the loop's exit status, or the failure to create
    // the application or its display. A failing setup hook ends the program with status 1 after logging its error.
    Result<int> run(Context context);

private:
    struct Scheme {
        std::string name;
        AsyncSchemeHandler async;
        SyncSchemeHandler sync;
    };
    StateMap state_;
    std::vector<Scheme> schemes_;
    InvokeHandler invoke_;
    SetupHook setup_;
};

}  // namespace platform
