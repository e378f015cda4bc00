// geolocation.cpp — the updates, the stored answer and its dialog, and the hooks on the main web view.
#include "services/geolocation.h"

#include "common/build_settings.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/dialog.h"
#include "platform/locale.h"

#include <array>

namespace geolocation {
namespace {

const std::shared_ptr<spdlog::logger>& geo_log() {
    static auto log = logging::target("tolvo_desktop_lib::geolocation");
    return log;
}

class GeoClueSource final : public Source {
public:
    GeoClueSource() : clue_(build_settings::bundle_id) {}
    void start(bool high_accuracy, std::function<void(const Position&)> position,
               std::function<void(std::string)> failed) override {
        clue_.start(high_accuracy, std::move(position), std::move(failed));
    }
    void stop() override { clue_.stop(); }
    void set_high_accuracy(bool high_accuracy) override { clue_.set_exact(high_accuracy); }
    std::optional<Position> last_known() override { return clue_.last(); }

private:
    platform::GeoClue clue_;
};

struct Texts {
    const char* title;
    const char* text;
    const char* allow;
    const char* deny;
};

// One row a language, in the order of locale::Language.
// clang-format off
constexpr std::array<Texts, 8> texts = {{
    {"Location", "Tolvo would like to use your current location.", "Allow", "Don't Allow"},
    {"Standort", "Tolvo möchte Ihren aktuellen Standort verwenden.", "Erlauben", "Nicht erlauben"},
    {"Ubicación", "Tolvo quiere usar su ubicación actual.", "Permitir", "No permitir"},
    {"Localisation", "Tolvo souhaite utiliser votre position actuelle.", "Autoriser", "Ne pas autoriser"},
    {"Posizione", "Tolvo vorrebbe usare la tua posizione attuale.", "Consenti", "Non consentire"},
    {"Posisjon", "Tolvo vil bruke din nåværende posisjon.", "Tillat", "Ikke tillat"},
    {"Locatie", "Tolvo wil je huidige locatie gebruiken.", "Toestaan", "Niet toestaan"},
    {"Lokalizacja", "Tolvo chce użyć Twojej bieżącej lokalizacji.", "Zezwól", "Nie zezwalaj"},
}};
// clang-format on

void ask_user(platform::App& app, std::function<void(bool)> answer) {
    // The index is unchecked: a language added to locale::Language needs its row at the same place
    // here, or the lookup reads a wrong row or past the eighth.
    const auto& t = texts[static_cast<std::size_t>(locale::effective())];
    platform::MessageDialog dialog;
    dialog.title = t.title;
    dialog.text = t.text;
    dialog.buttons = std::pair(std::string(t.allow), std::string(t.deny));
    dialog.parent = app.window("main");
    platform::show(std::move(dialog), std::move(answer));
}

}  // namespace

std::shared_ptr<Source> geoclue_source() { return std::make_shared<GeoClueSource>(); }

// Each start takes a new run number, which its callbacks carry along. If the first start is run 1,
// then after a stop and another start the current run is 2, and a late report from run 1 is
// dropped although `updating_` is true again. The callbacks hold a plain `this`, so the locator
// must outlive whatever the source still delivers.
void Locator::start(bool high_accuracy) {
    updating_ = true;
    auto run = ++run_;
    // Read before the source starts and delivered at the end, so the page has a position without
    // waiting for the first new one.
    auto last = source_->last_known();
    source_->start(
        high_accuracy,
        [this, run](const Position& p) {
            if (updating_ && run == run_ && sink_.position) sink_.position(p);
        },
        [this, run](std::string message) {
            geo_log()->warn("geolocation: GeoClue failed: {}", message);
            if (updating_ && run == run_ && sink_.failed) sink_.failed(message);
        });
    geo_log()->info("geolocation: updating started");
    if (last && sink_.position) sink_.position(*last);
}

void Locator::stop() {
    // Cleared first, so a report that arrives while the source is stopping no longer reaches the
    // sink.
    updating_ = false;
    source_->stop();
    geo_log()->info("geolocation: updating stopped");
}

void Locator::set_high_accuracy(bool high_accuracy) { source_->set_high_accuracy(high_accuracy); }

// These words are also what the authorization file holds, so they must match the texts
// `read_authorization` compares with.
std::string_view name_of(Authorization a) {
    switch (a) {
        case Authorization::allowed: return "allowed";
        case Authorization::denied: return "denied";
        case Authorization::undetermined: break;
    }
    return "undetermined";
}

// Only an exact match with the newline counts. A missing, unreadable or edited file, even
// "allowed" without its newline, gives undetermined, so the user is asked again rather than access
// being granted.
Authorization read_authorization(const std::filesystem::path& file) {
    auto text = common::read_file(file);
    if (!text) return Authorization::undetermined;
    if (*text == "allowed\n") return Authorization::allowed;
    if (*text == "denied\n") return Authorization::denied;
    return Authorization::undetermined;
}

Result<void> store_authorization(const std::filesystem::path& file, Authorization authorization) {
    auto written = common::replace_file(file, std::string(name_of(authorization)) + "\n", 0600);
    if (!written) return common::fail(common::err(written.error()));
    return {};
}

void Authorizer::request(std::function<void(bool)> answer) {
    // The file is read at the first request only; later changes to it have no effect while the
    // program runs.
    if (!known_) known_ = read_authorization(file_);
    geo_log()->info("geolocation request, authorization {}", name_of(*known_));
    if (*known_ != Authorization::undetermined) return answer(*known_ == Authorization::allowed);
    waiting_.push_back(std::move(answer));
    // Queued before asking, so a dialog that answers at once finds the request. Only the first one
    // opens it: with three requests pending, the second and third see sizes 2 and 3 and share the
    // answer.
    if (waiting_.size() == 1) ask_([this](bool allowed) { decided(allowed); });
}

void Authorizer::decided(bool allowed) {
    known_ = allowed ? Authorization::allowed : Authorization::denied;
    // A failed write is only logged: the answer holds for this run, and the next start may ask
    // again.
    if (auto stored = store_authorization(file_, *known_); !stored) {
        geo_log()->error("geolocation: the answer could not be kept: {}", stored.error());
    }
    geo_log()->info("geolocation: authorization {}", name_of(*known_));
    // Emptied before the calls, so an answer that triggers a new request can't change the list
    // being walked; `known_` is already set and settles that request directly.
    auto waiting = std::exchange(waiting_, {});
    for (auto& answer : waiting) answer(allowed);
}

void refused_elsewhere() { geo_log()->info("geolocation request from another webview denied"); }

void install(platform::App& app, std::shared_ptr<Source> source) {
    auto window = app.window("main");
    if (!window || !window->web_view()) return;
    // Checked before any hook is set, so a failure here leaves the web view as it was.
    auto folders = app.path().folders();
    if (!folders) {
        geo_log()->error("geolocation: {}", folders.error());
        return;
    }
    auto* view = window->web_view();
    // Both live as long as the program: WebKit's context and the main view keep their hooks until the end.
    auto feed = std::make_shared<std::shared_ptr<platform::LocationFeed>>();
    // The locator's sink needs the feed, and the feed is made with the locator's hooks. The shared
    // holder starts empty to break that circle, so the sinks test it before use.
    auto locator = std::make_shared<Locator>(source ? std::move(source) : geoclue_source(),
                                             Sink{[feed](const Position& p) {
                                                      if (*feed) (*feed)->position(p);
                                                  },
                                                  [feed](const std::string& message) {
                                                      if (*feed) (*feed)->failed(message);
                                                  }});
    *feed = platform::provide_location(
        view, {[locator, feed] { locator->start(*feed && (*feed)->high_accuracy()); }, [locator] { locator->stop(); },
               [locator](bool high) { locator->set_high_accuracy(high); }});
    // Without a feed no location could be delivered, so the request hook below isn't set either
    // and this code asks nobody.
    if (!*feed) {
        geo_log()->warn("geolocation: the web view has no location manager, location stays off");
        return;
    }
    auto authorizer = std::make_shared<Authorizer>(folders->data / "location-access",
                                                   [app = &app](auto answer) { ask_user(*app, std::move(answer)); });
    platform::decide_location_requests(
        view, [authorizer](std::function<void(bool)> answer) { authorizer->request(std::move(answer)); });
    geo_log()->info("geolocation: Tolvo's window may ask for the location");
}

}  // namespace geolocation
