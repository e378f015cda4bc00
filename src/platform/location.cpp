// location.cpp — WebKit's geolocation manager and permission requests, and the GeoClue client.
//
// A run of GeoClue is a record shared with its callbacks through a weak reference: stopping drops the record, so a
// late callback finds nothing and reports nothing. A client still being made is left to finish and then dropped,
// never cancelled: its first step opens the shared system-bus connection, and cancelling that fails the next run's
// client too ("Operation was cancelled"), as happens when WebKit changes the accuracy right after a start. Main
// thread.
#include "platform/location.h"

#include "platform/ui.h"

#include <geoclue.h>

namespace platform {

// The state of one start. The destructor body runs before the members go, so the handler is
// disconnected while the client reference is still held. The owner pointer is plain: GeoClue drops
// its run when it is destroyed, and callbacks reach the record only by locking a weak pointer.
struct GeoClue::Run {
    GeoClue* owner = nullptr;
    GRef<GClueSimple> simple;
    gulong handler = 0;
    ~Run() {
        if (simple && handler) g_signal_handler_disconnect(simple.get(), handler);
    }
};

namespace {

struct Hooks {
    LocationHooks hooks;
};

gboolean on_start(WebKitGeolocationManager*, gpointer data) {
    if (auto& start = static_cast<Hooks*>(data)->hooks.start) start();
    return TRUE;  // the shell provides the positions, not WebKit's own client
}

void on_stop(WebKitGeolocationManager*, gpointer data) {
    if (auto& stop = static_cast<Hooks*>(data)->hooks.stop) stop();
}

void on_accuracy(GObject* manager, GParamSpec*, gpointer data) {
    if (auto& high = static_cast<Hooks*>(data)->hooks.high_accuracy) {
        high(webkit_geolocation_manager_get_enable_high_accuracy(WEBKIT_GEOLOCATION_MANAGER(manager)));
    }
}

struct Decide {
    std::function<void(std::function<void(bool)>)> decide;
};

// Returns FALSE for other kinds of request, which leaves them to other handlers or WebKit's
// default. For a location request TRUE promises an answer, and the reference captured in the
// callback keeps the request alive until that answer comes, however late.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;
    auto held = GRef<WebKitPermissionRequest>::retain(request);
    static_cast<Decide*>(data)->decide([held](bool allowed) {
        if (allowed) {
            webkit_permission_request_allow(held.get());
        } else {
            webkit_permission_request_deny(held.get());
        }
    });
    return TRUE;
}

// Runs when GLib finalises the signal's closure. T must be the type that was allocated for the
// connection, since the pointer arrives untyped.
template <class T>
void free_as(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

Location location_of(GClueLocation* location) {
    Location out{gclue_location_get_latitude(location), gclue_location_get_longitude(location),
                 gclue_location_get_accuracy(location), 0};
    // The timestamp is a pair of seconds and microseconds, of which only the seconds are kept.
    // Without one, or with zero seconds, the current time stands in: 1700000000500000 microseconds
    // become 1700000000 seconds.
    if (GVariant* stamp = gclue_location_get_timestamp(location)) {
        guint64 seconds = 0, micro = 0;
        g_variant_get(stamp, "(tt)", &seconds, &micro);
        out.timestamp = seconds;
    }
    if (out.timestamp == 0) out.timestamp = static_cast<std::uint64_t>(g_get_real_time() / G_USEC_PER_SEC);
    return out;
}

void report_location(GClueSimple* simple, GeoClue::Run& run);

void on_location(GObject* simple, GParamSpec*, gpointer data) {
    // The lock holds the record for the whole report, so a position callback that stops GeoClue
    // does not destroy the run in the middle of this call.
    auto run = static_cast<std::weak_ptr<GeoClue::Run>*>(data)->lock();
    if (run) report_location(GCLUE_SIMPLE(simple), *run);
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GeoClue::Run>*>(data); }

// Ends the asynchronous start. The weak pointer is owned at once, so each return path frees it,
// and the result is collected before the run is checked, so a client finished after a stop is
// adopted here and released on return.
void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<GeoClue::Run>> weak(static_cast<std::weak_ptr<GeoClue::Run>*>(data));
    GErrorOut error;
    auto simple = GRef<GClueSimple>::adopt(gclue_simple_new_finish(result, error.out()));
    auto run = weak->lock();
    if (!run) return;
    if (!simple) {
        // This drops GeoClue's own reference to the run; the local one keeps the record until this
        // function returns.
        run->owner->stop_with(error ? error->message : "GeoClue did not start");
        return;
    }
    run->simple = simple;
    // The connection gets its own weak pointer, freed with the closure. A strong one would keep
    // the run alive through its own handler, and stopping would no longer end it.
    run->handler = g_signal_connect_data(simple.get(), "notify::location", G_CALLBACK(on_location),
                                         new std::weak_ptr<GeoClue::Run>(run), free_weak, GConnectFlags(0));
    // The client may already have a location, for which no change signal would follow, so it is
    // reported straight away.
    report_location(simple.get(), *run);
}

}  // namespace

LocationFeed::LocationFeed(WebKitGeolocationManager* manager)
    : manager_(GRef<WebKitGeolocationManager>::retain(manager)) {}

bool LocationFeed::high_accuracy() const { return webkit_geolocation_manager_get_enable_high_accuracy(manager_.get()); }

// The WebKit position is a temporary made for this one call and freed here after the manager has
// been given it.
void LocationFeed::position(const Location& location) const {
    auto* position = webkit_geolocation_position_new(location.latitude, location.longitude, location.accuracy);
    webkit_geolocation_position_set_timestamp(position, location.timestamp);
    webkit_geolocation_manager_update_position(manager_.get(), position);
    webkit_geolocation_position_free(position);
}

void LocationFeed::failed(const std::string& message) const {
    webkit_geolocation_manager_failed(manager_.get(), message.c_str());
}

std::shared_ptr<LocationFeed> provide_location(WebKitWebView* view, LocationHooks hooks) {
    ui::assert_main_thread();
    auto* context = view ? webkit_web_view_get_context(view) : nullptr;
    auto* manager = context ? webkit_web_context_get_geolocation_manager(context) : nullptr;
    if (!manager) return nullptr;
    // One record serves all three signals. Only the last connection carries the free function,
    // because a second one would delete the same record twice.
    auto* held = new Hooks{std::move(hooks)};
    g_signal_connect(manager, "start", G_CALLBACK(on_start), held);
    g_signal_connect(manager, "stop", G_CALLBACK(on_stop), held);
    // The manager lives as long as the web context, which is the program's: the hooks go with it.
    g_signal_connect_data(manager, "notify::enable-high-accuracy", G_CALLBACK(on_accuracy), held, free_as<Hooks>,
                          GConnectFlags(0));
    return std::make_shared<LocationFeed>(manager);
}

void decide_location_requests(WebKitWebView* view, std::function<void(std::function<void(bool)>)> decide) {
    ui::assert_main_thread();
    if (!view) return;
    // The connection owns the Decide record, so the callback lives until the handler is
    // disconnected or the view is finalised.
    g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission), new Decide{std::move(decide)},
                          free_as<Decide>, GConnectFlags(0));
}

GeoClue::GeoClue(std::string desktop_id) : desktop_id_(std::move(desktop_id)) {}

// The run goes first, which disconnects its handler while the callbacks and the last position
// still exist.
GeoClue::~GeoClue() { run_.reset(); }

void GeoClue::start(bool exact, std::function<void(const Location&)> position,
                    std::function<void(std::string)> failed) {
    ui::assert_main_thread();
    exact_ = exact;
    position_ = std::move(position);
    failed_ = std::move(failed);
    // Replacing the pointer ends the previous run, unless a callback is holding it at that moment.
    // The owner is set before the client is requested, as on_ready uses it to report a failure.
    run_ = std::make_shared<Run>();
    run_->owner = this;
    gclue_simple_new(desktop_id_.c_str(), exact ? GCLUE_ACCURACY_LEVEL_EXACT : GCLUE_ACCURACY_LEVEL_STREET, nullptr,
                     on_ready, new std::weak_ptr<Run>(run_));
}

void GeoClue::stop() { run_.reset(); }

// Without a run only the level is stored, and the next start sets it again from its own argument.
// With one, the client is made anew, as the level is given when it is created; the callbacks are
// passed by value, so start receives copies before it overwrites the members.
void GeoClue::set_exact(bool exact) {
    if (exact == exact_) return;
    exact_ = exact;
    if (run_) start(exact, position_, failed_);
}

// The run is dropped before the callback hears of the failure, so GeoClue is already stopped by
// then. The last position is kept.
void GeoClue::stop_with(const std::string& message) {
    run_.reset();
    if (failed_) failed_(message);
}

void GeoClue::report(const Location& location) {
    // Stored before the callback runs, so a callback that asks for last() gets this position.
    // Neither stop nor a new start clears it.
    last_ = location;
    if (position_) position_(location);
}

namespace {
void report_location(GClueSimple* simple, GeoClue::Run& run) {
    // A client that has no location yet gives null, and nothing is reported until a change signal
    // brings one.
    if (GClueLocation* location = gclue_simple_get_location(simple)) run.owner->report(location_of(location));
}
}  // namespace

}  // namespace platform
