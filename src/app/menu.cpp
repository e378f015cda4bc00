// menu.cpp — the two items of menu.h, their layout in the application menu and their clicks.
#include "app/menu.h"

#include "agent/ui.h"
#include "platform/runtime.h"
#include "web/shell_update.h"

namespace menu {

std::string agent_menu_label(locale::Language language) {
    return std::string(agent::ui::Text::of(locale::tag(language)).menu_label);
}

Result<void> install(platform::App& app) {
    auto update = shell_update::menu_item(app);
    auto agent = std::make_shared<platform::MenuItem>("agent-access", agent_menu_label(locale::effective()));
    // The menu entry below shares this item, so a label set through the managed state shows in the
    // bar.
    app.manage(std::make_shared<AgentMenuItem>(AgentMenuItem{agent}));
    auto bar = app.default_menu();
    auto top = bar->entries();
    // A bar that is empty or starts with a plain item is set without the two entries, and install
    // still succeeds.
    if (!top.empty() && top.front().submenu) {
        auto& first = *top.front().submenu;
        using Entry = platform::Menu::Entry;
        // The positions build on each other: About stays at 0, and what stood at 1 ends at 5. A
        // failed insert returns before set_menu.
        TRY(first.insert(1, Entry{update, nullptr, {}}));
        TRY(first.insert(2, Entry::separator()));
        TRY(first.insert(3, Entry{agent, nullptr, {}}));
        TRY(first.insert(4, Entry::separator()));
    }
    app.set_menu(bar, on_event);
    return {};
}

void on_event(platform::App& app, const std::string& id) {
    if (id == "agent-access") {
        agent::ui::open_settings(app);
    } else if (id == "check-for-updates") {
        // The job holds the app by reference, so the app has to outlive it.
        platform::runtime::spawn_blocking([&app] { shell_update::check_from_menu(app); });
    }
}

void relabel(platform::App& app) {
    shell_update::relabel_menu(app);
    // Until install has managed the item there is nothing to re-text here.
    if (auto agent = app.state<AgentMenuItem>()) agent->item->set_label(agent_menu_label(locale::effective()));
}

}  // namespace menu
