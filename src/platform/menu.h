// menu.h — the application's menu bar: submenus of items, each item known by its id, with a label and an
// enabled state; a click on any item reaches one handler with the item's id.
//
// The menu is kept twice: as plain values that any thread may read and change, and as the GMenu that GTK shows,
// which follows the values on the main thread. Every change posts its GMenu work with `ui::post`, so the GMenu
// goes through the changes in the order they were made, however many threads make them. GMenu knows no separator
// items, so a menu is shown as sections, one for each run of items between separators; and its items cannot be
// changed, so a new label removes the item and inserts it again at its index. Enabled states are those of the
// items' actions ("menu.<id>"), one action group for the whole bar, which every window of the application holds.
//
// The window shell's standard bar has one submenu, the application menu titled with the product name, holding
// "about" and "quit", which the shell answers itself (the handler hears of them too).
#pragma once

#include "common/result.h"
#include "platform/gobject.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Menu;

class MenuItem {
public:
    MenuItem(std::string id, std::string label, bool enabled = true);

    const std::string& id() const { return id_; }
    std::string label() const;
    bool enabled() const;
    // Any thread; the GMenu follows on the main thread.
    void set_label(std::string label);
    void set_enabled(bool enabled);

private:
    friend class Menu;
    void changed();

    const std::string id_;
    mutable std::mutex lock_;
    std::string label_;
    bool enabled_;
    std::weak_ptr<Menu> owner_;  // the menu that shows it, once inserted
};

class Menu : public std::enable_shared_from_this<Menu> {
public:
    // One place in a menu: an item, a submenu with its title, or (neither) a separator.
    struct Entry {
        std::shared_ptr<MenuItem> item;
        std::shared_ptr<Menu> submenu;
        std::string title;

        static Entry separator() { return {}; }
        bool is_separator() const { return !item && !submenu; }
    };

    static std::shared_ptr<Menu> make();
    static std::shared_ptr<Menu> standard(const std::string& product_name);

    std::vector<Entry> entries() const;
    // Inserts at `position` (0 to the number of entries). Fails for a position past the end, an id that is no
    // action name, or an id that the bar holds already.
    Result<void> insert(std::size_t position, Entry entry);

    // Main thread. The menu's GMenu (made at the first call) and the bar's action group.
    GMenuModel* model();
    GActionGroup* actions();
    // Main thread; each activation of an item calls it with the item's id.
    void on_activate(std::function<void(const std::string& id)> handler);

private:
    friend class MenuItem;
    struct Bar;  // what a menu and its submenus share: the action group and the handler
    Menu();
    void rebuild();
    void update(const MenuItem& item);
    void adopt(const Entry& entry);
    bool holds_id(const std::string& id) const;

    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::shared_ptr<Bar> bar_;
    std::weak_ptr<Menu> parent_;
    GRef<GMenu> gmenu_;  // main thread only; null until `model`
};

}  // namespace platform
