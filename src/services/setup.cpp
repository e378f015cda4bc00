/*
 * Hands the page services to the application as managed state, each built from the same start-up
 * options, and later finds them there again by type when a document is replaced.
 */
#include "services/setup.h"

#include "common/build_settings.h"
#include "common/json.h"
#include "services/net_fetch.h"
#include "services/net_socket.h"
#include "services/oauth.h"
#include "services/passkey_ceremony.h"
#include "services/passkey_keyring.h"

namespace services {

void manage(platform::Builder& builder, const Options& options) {
    http::Options http;
    http.extra_ca_file = options.extra_ca_file;
    net_socket::SocketOptions sockets;
    sockets.extra_ca_file = options.extra_ca_file;
    oauth::Settings sign_in;
    sign_in.open_link = options.open_link;
    sign_in.http.extra_ca_file = options.extra_ca_file;
    builder.manage(std::make_shared<net_fetch::NetFetches>(std::move(http)))
        .manage(std::make_shared<oauth::OAuthSessions>(std::move(sign_in)))
        .manage(std::make_shared<net_socket::NetSockets>(std::move(sockets)))
        .manage(std::make_shared<capture::Snapshots>(options.snapshots));
}

// The state is registered only after its window check and authenticator are set. The check keeps a
// reference to the app, which must outlive it, and looks for the window at each call because none
// exists yet during setup.
void setup_passkeys(platform::App& app, const Options& options) {
    auto state = std::make_shared<passkeys::Passkeys>();
    state->window_open = [&app] { return app.has_window("main"); };
    auto prompts = options.passkey_prompts ? options.passkey_prompts : passkeys::keyring::dialogs();
    state->authenticator =
        std::make_shared<passkeys::keyring::KeyringAuthenticator>(app, prompts, build_settings::passkey_rp_id);
    app.manage(state);
}

std::string passkey_script_line() {
    if (!passkeys::keyring::available()) return {};
    // Dumping the id as JSON quotes and escapes it, so it stands in the script as a valid string
    // literal.
    return "window.__tolvoDesktopPasskeyRpId = " +
           common::json::dump(common::json::Value(build_settings::passkey_rp_id)) + ";\n";
}

// Each state is looked up first, so a service that was not registered is skipped.
void new_document(platform::App& app) {
    if (auto sockets = app.state<net_socket::NetSockets>()) sockets->close_all();
    if (auto fetches = app.state<net_fetch::NetFetches>()) fetches->cancel_all();
}

}  // namespace services
