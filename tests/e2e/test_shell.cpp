// test_shell.cpp — tolvo-desktop as the whole-program tests run it: the same program, configured from the
// environment the test prepares (its own update server, signing key, trust anchor for web updates and the page's
// fetches and sockets, a short boot time-out, a folder that the folder chooser "picks" without a dialog, an
// approver that allows pending agent connections in place of the approval window, shorter agent time limits, the
// desktop update's endpoint base, minisign key, downloads site and a shorter read time-out, a shorter time-out of
// hosted requests, stand-in WebRTC constructors in every frame, since this WebKitGTK has none, a user who says yes
// to every passkey dialog without one being shown, a probe script for the agent access window, a main thread that
// is late with the history flags of the web tiles' overlays, view snapshots that fail for the overlays or never come
// for the main view, with a shorter wait, a fixed location in place of GeoClue, and the peer discovery on lo with
// short TTLs). Built for the tests only; the product's main takes the built-in configuration.
#include "app/run.h"
#include "common/log.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "services/passkey_keyring.h"

#include <malloc.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// Runs in every frame before the program's own scripts: constructors as a WebRTC-enabled engine would have them,
// plain writable globals, so the blocker's removal shows.
constexpr std::string_view rtc_standins = R"((() => {
  function RTCPeerConnection() {}
  function webkitRTCPeerConnection() {}
  window.RTCPeerConnection = RTCPeerConnection;
  window.webkitRTCPeerConnection = webkitRTCPeerConnection;
})();)";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Yes to a new passkey, and the first passkey offered.
// One position, given on the main thread whenever updates start; what WebKit asked for is logged.
class FixedSource final : public geolocation::Source {
public:
    explicit FixedSource(geolocation::Position at) : at_(at) {}
    void start(bool high_accuracy, std::function<void(const geolocation::Position&)> position,
               std::function<void(std::string)>) override {
        log()->info("fixed location: start, high accuracy {}", high_accuracy);
        platform::ui::post([position = std::move(position), at = at_] { position(at); });
    }
    void stop() override { log()->info("fixed location: stop"); }
    void set_high_accuracy(bool high_accuracy) override {
        log()->info("fixed location: high accuracy {}", high_accuracy);
    }
    std::optional<geolocation::Position> last_known() override { return std::nullopt; }

private:
    static std::shared_ptr<spdlog::logger> log() { return logging::target("tolvo_desktop_test"); }
    geolocation::Position at_;
};

struct Consent : passkeys::keyring::Prompts {
    void confirm_create(std::shared_ptr<platform::Window>, const passkeys::Create&,
                        std::function<void(bool)> done) override {
        done(true);
    }
    void choose(std::shared_ptr<platform::Window>, const std::vector<passkeys::keyring::Choice>&,
                std::function<void(std::optional<std::size_t>)> done) override {
        done(0);
    }
};
}  // namespace

int main() {
    // As the product's main: one malloc arena for every thread, so memory measured here is the product's.
    mallopt(M_ARENA_MAX, 1);
    app::Options options;
    std::string key = env("TOLVO_TEST_WEB_KEY");
    const std::string_view keys[] = {key};
    options.web.update_config = ota::UpdateConfig::from_keys(env("TOLVO_TEST_MANIFEST_URL"), keys);
    options.web.transfer.extra_ca_file = env("TOLVO_TEST_CA_FILE");
    options.web.transfer.connect_timeout = std::chrono::seconds(3);
    options.services.extra_ca_file = env("TOLVO_TEST_CA_FILE");
    options.peer.extra_ca_file = env("TOLVO_TEST_CA_FILE");
    for (auto relays = env("TOLVO_TEST_ZELK_RELAYS"); !relays.empty();) {  // ";"-separated URLs
        auto end = relays.find(';');
        options.peer.relays.push_back(relays.substr(0, end));
        relays = end == std::string::npos ? std::string() : relays.substr(end + 1);
    }
    if (auto ms = env("TOLVO_TEST_ZELK_ONLINE_WAIT_MS"); !ms.empty()) {
        options.peer.online_wait = std::chrono::milliseconds(std::stoll(ms));
    }
    // Discovery on lo (in a test's own network namespace) and with short TTLs.
    options.peer.mdns.allow_loopback = env("TOLVO_TEST_ZELK_MDNS_LO") == "1";
    if (auto s = env("TOLVO_TEST_ZELK_MDNS_TTL_S"); !s.empty()) {
        options.peer.mdns.host_ttl = options.peer.mdns.service_ttl = std::chrono::seconds(std::stoll(s));
    }
    if (auto ms = env("TOLVO_TEST_BOOT_TIMEOUT_MS"); !ms.empty()) {
        options.web.boot_timeout = std::chrono::milliseconds(std::stoll(ms));
    }
    if (auto folder = env("TOLVO_TEST_PICK_FOLDER"); !folder.empty()) {
        options.folder_picker = [folder](GtkWindow*, std::function<void(exchange::PickAnswer)> done) {
            done(std::optional<std::filesystem::path>(folder));
        };
    }
    if (env("TOLVO_TEST_APPROVE") == "connection") {
        options.agent.approver = [](const agent::peer::ClientIdentity&) { return agent::bridge::Decision::connection; };
    }
    if (auto ms = env("TOLVO_TEST_CALL_TIMEOUT_MS"); !ms.empty()) {
        options.agent.timing.call_timeout = std::chrono::milliseconds(std::stoll(ms));
    }
    if (auto ms = env("TOLVO_TEST_PAGE_WAIT_MS"); !ms.empty()) {
        options.agent.timing.page_wait = std::chrono::milliseconds(std::stoll(ms));
    }
    if (auto ms = env("TOLVO_TEST_APPROVAL_WAIT_MS"); !ms.empty()) {
        options.agent.timing.approval_wait = std::chrono::milliseconds(std::stoll(ms));
    }
    options.shell_update = app::Options::product().shell_update;
    // Without a test server of its own the desktop check asks a port where nothing listens, never the maker's host.
    auto base = env("TOLVO_TEST_UPDATE_BASE_URL");
    options.shell_update.base_url = base.empty() ? "https://127.0.0.1:1/desktop" : base;
    if (auto key = env("TOLVO_TEST_UPDATER_PUBKEY"); !key.empty()) options.shell_update.pubkey = key;
    if (auto site = env("TOLVO_TEST_SITE_URL"); !site.empty()) options.shell_update.site_url = site;
    if (auto seconds = env("TOLVO_TEST_READ_TIMEOUT_S"); !seconds.empty()) {
        options.web.transfer.read_timeout = std::chrono::seconds(std::stoll(seconds));
    }
    if (auto ms = env("TOLVO_TEST_HOSTED_TIMEOUT_MS"); !ms.empty()) {
        options.web.hosted_timeout = std::chrono::milliseconds(std::stoll(ms));
    }
    if (env("TOLVO_TEST_RTC_STANDINS") == "1") options.test_frame_script = rtc_standins;
    if (auto ms = env("TOLVO_TEST_TILE_HISTORY_STALL_MS"); !ms.empty()) {
        options.services.tile_history_stall = std::chrono::milliseconds(std::stoll(ms));
    }
    if (env("TOLVO_TEST_PASSKEY_CONSENT") == "yes") options.services.passkey_prompts = std::make_shared<Consent>();
    // A script the test wants run in the agent access window three times a second: each answer (a text) replaces
    // the file TOLVO_TEST_SETTINGS_PROBE_FILE, which the test reads.
    if (auto probe = env("TOLVO_TEST_SETTINGS_PROBE"); !probe.empty()) {
        options.started = [probe, file = env("TOLVO_TEST_SETTINGS_PROBE_FILE")](platform::App& app) {
            struct Probe {
                platform::App* app;
                std::string script, file;
            };
            g_timeout_add(
                300,
                [](gpointer data) -> gboolean {
                    auto* p = static_cast<Probe*>(data);
                    auto window = p->app->window("agent-settings");
                    if (!window || !window->web_view()) return G_SOURCE_CONTINUE;
                    webkit_web_view_evaluate_javascript(
                        window->web_view(), p->script.c_str(), -1, nullptr, nullptr, nullptr,
                        [](GObject* view, GAsyncResult* result, gpointer data) {
                            auto* p = static_cast<Probe*>(data);
                            JSCValue* value =
                                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                            if (!value) return;
                            if (jsc_value_is_string(value)) {
                                char* text = jsc_value_to_string(value);
                                // Written beside it and renamed, so the test never reads half an answer.
                                std::string partial = p->file + ".part";
                                std::ofstream(partial, std::ios::trunc) << text;
                                std::rename(partial.c_str(), p->file.c_str());
                                g_free(text);
                            }
                            g_object_unref(value);
                        },
                        p);
                    return G_SOURCE_CONTINUE;
                },
                new Probe{&app, probe, file});
        };
    }
    if (auto mode = env("TOLVO_TEST_SNAPSHOT"); !mode.empty()) {
        options.services.snapshots.take = [mode](platform::App& app, const std::string& label,
                                                 std::optional<platform::SnapRect> rect, capture::Done done) {
            if (mode == "overlays-fail" && label != "main") return done(common::fail("refused by the test"));
            if (mode == "main-hangs" && label == "main") {
                static std::vector<capture::Done> never;  // kept, so the answer is neither sent nor dropped
                never.push_back(std::move(done));
                return;
            }
            capture::take_snapshot(app, label, rect, std::move(done));
        };
    }
    if (auto at = env("TOLVO_TEST_LOCATION"); !at.empty()) {  // "latitude,longitude,accuracy"
        geolocation::Position p;
        std::sscanf(at.c_str(), "%lf,%lf,%lf", &p.latitude, &p.longitude, &p.accuracy);
        p.timestamp = 1'700'000'000;
        options.services.location_source = std::make_shared<FixedSource>(p);
    }
    if (auto ms = env("TOLVO_TEST_SNAPSHOT_WAIT_MS"); !ms.empty()) {
        options.services.snapshots.wait = std::chrono::milliseconds(std::stoll(ms));
    }
    app::run(std::move(options));
    return 0;
}
