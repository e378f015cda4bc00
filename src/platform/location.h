// location.h — the location of the page's web views: WebKit's geolocation manager taken over by the shell, the
// location permission requests of a view, and GeoClue as the system's source of positions.
//
// Once `provide_location` has run, WebKit asks the shell (not its own GeoClue client) for positions of every view
// of that web context: `start` and `stop` come from WebKit, and positions and failures go back through the feed.
// A permission request of a view waits for `decide`'s answer, which may come much later (after a dialog). GeoClue
// runs on its D-Bus service; without it, starting fails with GLib's text. Everything here is main-thread only, and
// every report arrives on the main thread.
#pragma once

#include "platform/gobject.h"

#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct Location {
    double latitude = 0, longitude = 0, accuracy = 0;  // degrees, degrees, metres
    std::uint64_t timestamp = 0;                       // seconds since 1970
};

struct LocationHooks {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void(bool high_accuracy)> high_accuracy;
};

class LocationFeed {
public:
    explicit LocationFeed(WebKitGeolocationManager* manager);
    bool high_accuracy() const;
    void position(const Location& location) const;
    void failed(const std::string& message) const;

private:
    GRef<WebKitGeolocationManager> manager_;
};

// Null when the view has no web context.
std::shared_ptr<LocationFeed> provide_location(WebKitWebView* view, LocationHooks hooks);

// Every location permission request of the view goes to `decide`, which answers it once through its argument.
void decide_location_requests(WebKitWebView* view, std::function<void(std::function<void(bool allowed)>)> decide);

// GeoClue through its simple client: started with the accuracy level asked for (exact, else street level), stopped
// by letting the client go. A new start or a change of accuracy starts over; reports of a run that was stopped
// never arrive.
class GeoClue {
public:
    explicit GeoClue(std::string desktop_id);
    ~GeoClue();
    GeoClue(const GeoClue&) = delete;
    GeoClue& operator=(const GeoClue&) = delete;

    void start(bool exact, std::function<void(const Location&)> position, std::function<void(std::string)> failed);
    void stop();
    void set_exact(bool exact);
    std::optional<Location> last() const { return last_; }

    struct Run;
    // From the client's callbacks.
    void stop_with(const std::string& message);
    void report(const Location& location);

private:
    std::string desktop_id_;
    bool exact_ = false;
    std::shared_ptr<Run> run_;
    std::function<void(const Location&)> position_;
    std::function<void(std::string)> failed_;
    std::optional<Location> last_;
};

}  // namespace platform
