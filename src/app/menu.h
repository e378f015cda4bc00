// menu.h — the program's entries in the application menu: "Check for Updates …" and "Agent Access …".
//
// `install` takes the window shell's standard bar and puts, into its first submenu, the update item at position 1,
// a separator, the agent item and a separator, so the application menu reads About, Check for Updates …, —,
// Agent Access …, —, Quit. `on_event` answers clicks: the update check runs on the blocking pool, the agent window
// opens on the main thread. `relabel` re-texts both items after a change of the interface language. `install`
// and `on_event` run on the main thread; `relabel` on any.
#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/locale.h"

#include <memory>
#include <string>

namespace menu {

// Managed state: the "agent-access" item, so a change of language can re-text it.
struct AgentMenuItem {
    std::shared_ptr<platform::MenuItem> item;
};

// "Agent Access …" in the language.
std::string agent_menu_label(locale::Language language);

Result<void> install(platform::App& app);
void on_event(platform::App& app, const std::string& id);
void relabel(platform::App& app);

}  // namespace menu
