// ui.h — the agent windows: the page server of "tolvoagent://localhost", the agent access window (label
// "agent-settings", one at most) and one approval window per session that waits for the user (label
// "agent-pairing-{session id}"), their titles in the interface language, and the gateway's notifications.
//
// Only the agent windows are served; every answer of the scheme carries the same strict headers, and the pages are
// fixed files built into the program. Agent windows navigate only within "tolvoagent://localhost" and open no
// windows. An approval window that goes, however it goes, reports to the Bridge that its session was not answered;
// the Bridge ignores that once a decision was made.
//
// Everything here but `text` and `page_url` is main-thread only: the gateway's tasks reach it through `post` (see
// setup.cpp).
#pragma once

#include "agent/peer.h"
#include "agent/texts.h"
#include "platform/app.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::ui {

// The texts of the interface language (locale::effective). Any thread.
Text text();

// "tolvoagent://localhost/{page}?{query}&lang={language}"; without a query, "…/{page}?lang={language}".
std::string page_url(std::string_view page, std::string_view query, std::string_view language);

// The scheme handler: `label` is the requesting web view's. Refusals: 403 "forbidden" for any other window (with a
// warning), 404 "not found" for any other path.
platform::Response handle(const std::string& label, const platform::Request& request);

void open_settings(platform::App& app);
// Opens the session's approval window unless it is open already (then it is left where it is).
void open_pairing(platform::App& app, std::uint64_t session, const peer::ClientIdentity& client);
void close_pairing(platform::App& app, std::uint64_t session);
void bring_to_front(platform::App& app);
// A system notification titled "Tolvo"; a failure is only logged.
void notify(platform::App& app, const std::string& body);
// After a change of the interface language: the agent windows' titles and their pages' language.
void relabel(platform::App& app);

}  // namespace agent::ui

namespace agent::rendering {

// Whether window "main" keeps rendering while other windows cover it. WebKitGTK keeps no switch for that, so this
// only notes the wish at debug level; with TOLVO_DESKTOP_AUTOMATION set it is never taken back.
void keep_rendering(platform::App& app, bool on);

}  // namespace agent::rendering
