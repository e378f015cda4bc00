// menu_test.cpp — the application menu as GTK is given it: the GMenu read back by position, in English and
// German, the busy look kept across a change of language, and the actions' enabled states.
#include "app/menu.h"

#include "command_test.h"
#include "platform/locale.h"
#include "web/commands.h"
#include "web/shell_update.h"

#include <gtest/gtest.h>

namespace {

// Runs what the menu posted to the main thread (this test's thread).
void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::string label_of(GMenuModel* model, int index) {
    GVariant* value =
        g_menu_model_get_item_attribute_value(model, index, G_MENU_ATTRIBUTE_LABEL, G_VARIANT_TYPE_STRING);
    std::string label = value ? g_variant_get_string(value, nullptr) : "";
    if (value) g_variant_unref(value);
    return label;
}

// The application menu's labels in order, "—" where a section ends and the next begins.
std::vector<std::string> application_menu(platform::App& app) {
    GMenuModel* bar = app.menu()->model();
    std::vector<std::string> out;
    if (g_menu_model_get_n_items(bar) < 1) return out;
    GMenuModel* top = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SECTION);
    GMenuModel* menu = g_menu_model_get_item_link(top, 0, G_MENU_LINK_SUBMENU);
    out.push_back(label_of(top, 0));
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        if (s > 0) out.push_back("—");
        GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        for (int i = 0; i < g_menu_model_get_n_items(section); ++i) out.push_back(label_of(section, i));
        g_object_unref(section);
    }
    g_object_unref(menu);
    g_object_unref(top);
    return out;
}

class AppMenu : public testing_support::CommandTest {
protected:
    AppMenu() : CommandTest(web::commands()) {}
    void SetUp() override {
        CommandTest::SetUp();
        app_.manage(std::make_shared<shell_update::ShellUpdates>(shell_update::Settings{}));
    }
    void TearDown() override { locale::load(home_ / "nothing-here"); }
    bool enabled(const char* id) { return g_action_group_get_action_enabled(app_.menu()->actions(), id); }
};

TEST_F(AppMenu, ItemsSitBetweenAboutAndQuitInEveryLanguage) {
    ASSERT_TRUE(menu::install(app_));
    settle();
    EXPECT_EQ(application_menu(app_), (std::vector<std::string>{"Tolvo", "About", "Check for Updates \u2026", "—",
                                                                "Agent Access \u2026", "—", "Quit"}));
    EXPECT_TRUE(enabled("check-for-updates"));

    locale::set_tolvo_language(home_, locale::Language::de);
    menu::relabel(app_);
    settle();
    EXPECT_EQ(application_menu(app_), (std::vector<std::string>{"Tolvo", "About", "Nach Updates suchen \u2026", "—",
                                                                "Agent-Zugriff \u2026", "—", "Quit"}));

    // A check from the menu shows its busy look; a change of language keeps it, in the new language.
    shell_update::set_menu_busy(app_, true);
    settle();
    EXPECT_EQ(application_menu(app_)[2], "Suche nach Updates \u2026");
    EXPECT_FALSE(enabled("check-for-updates"));
    locale::set_tolvo_language(home_, locale::Language::nb);
    menu::relabel(app_);
    settle();
    EXPECT_EQ(application_menu(app_)[2], "Ser etter oppdateringer \u2026");
    EXPECT_EQ(application_menu(app_)[4], "Agenttilgang \u2026");
    EXPECT_FALSE(enabled("check-for-updates"));
    shell_update::set_menu_busy(app_, false);
    settle();
    EXPECT_EQ(application_menu(app_)[2], "Se etter oppdateringer \u2026");
    EXPECT_TRUE(enabled("check-for-updates"));
}

TEST_F(AppMenu, ABarWhoseFirstEntryIsNoSubmenuIsLeftAsItIs) {
    auto bar = platform::Menu::make();
    ASSERT_TRUE(bar->insert(0, {std::make_shared<platform::MenuItem>("plain", "Plain"), nullptr, {}}));
    EXPECT_FALSE(bar->insert(2, platform::Menu::Entry::separator()));  // past the end: the menu's error
    EXPECT_FALSE(bar->insert(0, {std::make_shared<platform::MenuItem>("plain", "Again"), nullptr, {}}));
    EXPECT_FALSE(bar->insert(0, {std::make_shared<platform::MenuItem>("no spaces", "Bad"), nullptr, {}}));
    EXPECT_EQ(bar->entries().size(), 1u);
}

TEST_F(AppMenu, ClicksReachTheHandlerByIdAndOthersAreIgnored) {
    ASSERT_TRUE(menu::install(app_));
    settle();
    std::vector<std::string> heard;
    app_.set_menu(app_.menu(), [&](platform::App&, const std::string& id) { heard.push_back(id); });
    settle();
    g_action_group_activate_action(app_.menu()->actions(), "agent-access", nullptr);
    g_action_group_activate_action(app_.menu()->actions(), "about", nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"agent-access", "about"}));
    menu::on_event(app_, "no-such-item");  // nothing happens
}

}  // namespace
