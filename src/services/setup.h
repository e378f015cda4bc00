// setup.h — the page services' place in start-up: their managed state, registered before the event loop starts
// (the passkeys' by the setup hook, before the main window exists), the passkeys' line of the main frame's script,
// and what they do when the main frame shows a new document. Main thread.
#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "services/capture.h"
#include "services/geolocation.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace passkeys::keyring {
class Prompts;
}

namespace services {

struct Options {
    // A CA trusted beside the system's store by the fetch client and the socket connector: the test program's
    // own; empty in the product.
    std::filesystem::path extra_ca_file;
    // The user's answers to the passkey dialogs, given without a dialog: the test program's; none in the product.
    std::shared_ptr<passkeys::keyring::Prompts> passkey_prompts;
    // The system's handler for links: the browser of a sign-in.
    std::function<Result<void>(std::string_view)> open_link;
    // How long the main thread is kept busy before it reads an overlay's history flags, standing for a web view
    // that does not answer in time: the test program's; zero in the product.
    std::chrono::milliseconds tile_history_stall{0};
    // How the view snapshots are taken and waited for: the window shell's, 10 seconds, in the product.
    capture::Snapshots snapshots;
    // Where positions come from: GeoClue when null (the product); the test program's fixed source.
    std::shared_ptr<geolocation::Source> location_source;
};

// NetFetches, OAuthSessions and NetSockets, empty: no request, no sign-in, no socket; the snapshot settings.
void manage(platform::Builder& builder, const Options& options);

// `passkeys::Passkeys` with the keyring authenticator for the relying party of the build settings.
void setup_passkeys(platform::App& app, const Options& options);

// The relying-party line of the main frame's script, or nothing while native passkeys are off.
std::string passkey_script_line();

// The page that knew the fetch and socket ids is gone: every socket is closed and every fetch, parked stream and
// pre-cancel is dropped, so none of them outlives the document that could still use it.
void new_document(platform::App& app);

}  // namespace services
