// geolocation.h — the page's navigator.geolocation in the main web view, and no other.
//
// WebKit starts and stops the updates and says whether it wants high accuracy; a `Locator` passes that on to the
// source (GeoClue in the product) and hands positions and failures to WebKit only while updating, the last known
// position at once when updating starts. Permission comes from the user's own answer for this program: undetermined
// until the user answers a dialog on the main window ("Allow", "Don't Allow"), then kept in the file
// "location-access" of the data folder (written by an atomic replace), and never asked again. Requests that arrive
// while the dialog is open wait and are answered together, in their order. Every other web view is refused.
// Everything runs on the main thread.
#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/location.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geolocation {

using Position = platform::Location;

// Where positions come from. Its reports arrive on the main thread, any number of times after `start` until `stop`.
class Source {
public:
    virtual ~Source() = default;
    virtual void start(bool high_accuracy, std::function<void(const Position&)> position,
                       std::function<void(std::string)> failed) = 0;
    virtual void stop() = 0;
    virtual void set_high_accuracy(bool high_accuracy) = 0;
    virtual std::optional<Position> last_known() = 0;
};

// GeoClue, as the application named by the build's identifier.
std::shared_ptr<Source> geoclue_source();

// WebKit's side of the updates.
struct Sink {
    std::function<void(const Position&)> position;
    std::function<void(const std::string&)> failed;
};

class Locator {
public:
    Locator(std::shared_ptr<Source> source, Sink sink) : source_(std::move(source)), sink_(std::move(sink)) {}
    void start(bool high_accuracy);
    void stop();
    void set_high_accuracy(bool high_accuracy);
    bool updating() const { return updating_; }

private:
    std::shared_ptr<Source> source_;
    Sink sink_;
    bool updating_ = false;
    std::uint64_t run_ = 0;  // reports of an earlier run are dropped
};

enum class Authorization { undetermined, allowed, denied };
std::string_view name_of(Authorization authorization);
// A missing or unreadable file, or one that holds anything else, is undetermined.
Authorization read_authorization(const std::filesystem::path& file);
Result<void> store_authorization(const std::filesystem::path& file, Authorization authorization);

class Authorizer {
public:
    // Asks the user once; `answer` gets whether the user allowed it.
    using Ask = std::function<void(std::function<void(bool allowed)> answer)>;
    Authorizer(std::filesystem::path file, Ask ask) : file_(std::move(file)), ask_(std::move(ask)) {}
    void request(std::function<void(bool allowed)> answer);

private:
    void decided(bool allowed);

    std::filesystem::path file_;
    Ask ask_;
    std::optional<Authorization> known_;
    std::vector<std::function<void(bool)>> waiting_;
};

// The log line of a request from a web view that is not the main one; the caller refuses it.
void refused_elsewhere();

// The main web view's location: the provider of its web context and its permission requests. Without a main window
// nothing happens. `source` null: GeoClue.
void install(platform::App& app, std::shared_ptr<Source> source);

}  // namespace geolocation
