// menu.cpp — the menu's plain values, and the GMenu and GSimpleActions that follow them on the main thread.
#include "platform/menu.h"

#include "platform/ui.h"

namespace platform {

struct Menu::Bar {
    GRef<GSimpleActionGroup> actions = GRef<GSimpleActionGroup>::adopt(g_simple_action_group_new());
    std::function<void(const std::string&)> handler;  // main thread
};

MenuItem::MenuItem(std::string id, std::string label, bool enabled)
    : id_(std::move(id)), label_(std::move(label)), enabled_(enabled) {}

std::string MenuItem::label() const {
    std::lock_guard guard(lock_);
    return label_;
}

bool MenuItem::enabled() const {
    std::lock_guard guard(lock_);
    return enabled_;
}

void MenuItem::set_label(std::string label) {
    {
        std::lock_guard guard(lock_);
        label_ = std::move(label);
    }
    changed();
}

void MenuItem::set_enabled(bool enabled) {
    {
        std::lock_guard guard(lock_);
        enabled_ = enabled;
    }
    changed();
}

void MenuItem::changed() {
    std::shared_ptr<Menu> owner;
    {
        std::lock_guard guard(lock_);
        owner = owner_.lock();
    }
    // The item's state is read when the posted work runs, so the GMenu always ends at the latest values.
    if (owner) {
        ui::post([owner, id = id_] {
            for (const auto& e : owner->entries()) {
                if (e.item && e.item->id() == id) owner->update(*e.item);
            }
        });
    }
}

Menu::Menu() = default;

std::shared_ptr<Menu> Menu::make() {
    std::shared_ptr<Menu> menu(new Menu());
    menu->bar_ = std::make_shared<Bar>();
    return menu;
}

std::shared_ptr<Menu> Menu::standard(const std::string& product_name) {
    auto bar = make();
    auto app_menu = make();
    static_cast<void>(bar->insert(0, Entry{nullptr, app_menu, product_name}));
    static_cast<void>(app_menu->insert(0, Entry{std::make_shared<MenuItem>("about", "About"), nullptr, {}}));
    static_cast<void>(app_menu->insert(1, Entry{std::make_shared<MenuItem>("quit", "Quit"), nullptr, {}}));
    return bar;
}

std::vector<Menu::Entry> Menu::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

bool Menu::holds_id(const std::string& id) const {
    for (const auto& e : entries()) {
        if ((e.item && e.item->id() == id) || (e.submenu && e.submenu->holds_id(id))) return true;
    }
    return false;
}

Result<void> Menu::insert(std::size_t position, Entry entry) {
    if (entry.item && !g_action_name_is_valid(entry.item->id().c_str())) {
        return common::fail("menu item id " + entry.item->id() + " is not an action name");
    }
    auto top = shared_from_this();
    while (auto up = top->parent_.lock()) top = up;
    if (entry.item && top->holds_id(entry.item->id())) {
        return common::fail("the menu holds an item " + entry.item->id() + " already");
    }
    {
        std::lock_guard guard(lock_);
        if (position > entries_.size()) {
            return common::fail("menu position " + std::to_string(position) + " is past its " +
                                std::to_string(entries_.size()) + " entries");
        }
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), entry);
    }
    adopt(entry);
    ui::post([self = shared_from_this()] { self->rebuild(); });
    return {};
}

// Hands the bar's action group down and makes the entry's actions, on the main thread (GSimpleAction is no object
// for other threads).
void Menu::adopt(const Entry& entry) {
    if (entry.submenu) {
        entry.submenu->parent_ = weak_from_this();
        entry.submenu->bar_ = bar_;
        for (const auto& e : entry.submenu->entries()) entry.submenu->adopt(e);
    }
    if (!entry.item) return;
    {
        std::lock_guard guard(entry.item->lock_);
        entry.item->owner_ = weak_from_this();
    }
    ui::post([bar = bar_, item = entry.item] {
        auto* action = g_simple_action_new(item->id().c_str(), nullptr);
        g_simple_action_set_enabled(action, item->enabled());
        struct Hit {
            std::weak_ptr<Bar> bar;
            std::string id;
        };
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                auto* hit = static_cast<Hit*>(data);
                if (auto b = hit->bar.lock(); b && b->handler) b->handler(hit->id);
            }),
            new Hit{bar, item->id()}, [](gpointer data, GClosure*) { delete static_cast<Hit*>(data); },
            G_CONNECT_DEFAULT);
        g_action_map_add_action(G_ACTION_MAP(bar->actions.get()), G_ACTION(action));
        g_object_unref(action);
    });
}

namespace {

GMenuItem* make_item(const Menu::Entry& e) {
    if (e.submenu) return g_menu_item_new_submenu(e.title.c_str(), e.submenu->model());
    std::string action = "menu." + e.item->id();
    return g_menu_item_new(e.item->label().c_str(), action.c_str());
}

}  // namespace

GMenuModel* Menu::model() {
    ui::assert_main_thread();
    if (!gmenu_) {
        gmenu_ = GRef<GMenu>::adopt(g_menu_new());
        rebuild();
    }
    return G_MENU_MODEL(gmenu_.get());
}

GActionGroup* Menu::actions() { return G_ACTION_GROUP(bar_->actions.get()); }

void Menu::on_activate(std::function<void(const std::string& id)> handler) { bar_->handler = std::move(handler); }

// The whole GMenu again from the values: one section for each run of entries between separators.
void Menu::rebuild() {
    if (!gmenu_) return;
    g_menu_remove_all(gmenu_.get());
    GMenu* section = nullptr;
    for (const auto& e : entries()) {
        if (e.is_separator()) {
            section = nullptr;
            continue;
        }
        if (!section) {
            section = g_menu_new();
            g_menu_append_section(gmenu_.get(), nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
        }
        GMenuItem* item = make_item(e);
        g_menu_append_item(section, item);
        g_object_unref(item);
    }
}

// Re-texts one item: out of its section and in again at the same index; and its action's enabled state.
void Menu::update(const MenuItem& item) {
    if (auto* action = g_action_map_lookup_action(G_ACTION_MAP(bar_->actions.get()), item.id().c_str())) {
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), item.enabled());
    }
    if (!gmenu_) return;
    int section = -1, index = 0;
    bool in_section = false;
    for (const auto& e : entries()) {
        if (e.is_separator()) {
            in_section = false;
            continue;
        }
        if (!in_section) {
            ++section;
            index = 0;
            in_section = true;
        }
        if (e.item.get() == &item) {
            auto* model = g_menu_model_get_item_link(G_MENU_MODEL(gmenu_.get()), section, G_MENU_LINK_SECTION);
            if (!model) return;
            GMenu* list = G_MENU(model);
            if (index < g_menu_model_get_n_items(model)) g_menu_remove(list, index);
            GMenuItem* fresh = make_item(e);
            g_menu_insert_item(list, index, fresh);
            g_object_unref(fresh);
            g_object_unref(model);
            return;
        }
        ++index;
    }
}

}  // namespace platform
