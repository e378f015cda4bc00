#include "app/commands.h"

#include "app/locale.h"
#include "app/test_support.h"
#include "web/ota.h"
#include "web/web_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {
namespace fs = std::filesystem;
using test_support::Answer;
using test_support::json_invoke;
using test_support::LogCapture;
using test_support::recorder;

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("commands-test-" + std::to_string(::getpid()));
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        setenv("LANGUAGE", "en_US", 1);
        locale::load(home_ / "nothing-here");
    }
    void TearDown() override { fs::remove_all(home_); }

    std::string call(const char* command, const char* args) {
        auto answer = std::make_shared<Answer>();
        EXPECT_TRUE(dispatch::dispatch(app::commands::table(), app_, json_invoke(command, args), recorder(answer)));
        EXPECT_EQ(answer->count, 1);
        return answer->body;
    }
    fs::path home_;
    platform::App app_{app::context::generate()};
};

TEST_F(Commands, ShellLogLevels) {
    LogCapture log({"tolvo"});
    EXPECT_EQ(call("shell_log", R"({"level":"warn","message":"w {} %s"})"), "null");
    EXPECT_EQ(call("shell_log", R"({"level":"WARN","message":"capital"})"), "null");
    EXPECT_EQ(call("shell_log", R"({"level":"error","message":"e"})"), "null");
    EXPECT_EQ(call("shell_log", R"({"level":"","message":"i"})"), "null");
    EXPECT_EQ(call("shell_log", R"({"level":"error"})"),
              R"("invalid args `message` for command `shell_log`: command shell_log missing required key message")");
    EXPECT_EQ(log.text(), "[tolvo] [warning] w {} %s\n[tolvo] [info] capital\n[tolvo] [error] e\n[tolvo] [info] i\n");
}

TEST_F(Commands, BootCheckSupportedOnlyForAnExactTrue) {
    LogCapture log({"tolvo_desktop_lib"});
    EXPECT_EQ(call("report_boot_check", R"({"result":{"ed25519":{"supported":true},"x":1}})"), "null");
    EXPECT_EQ(call("report_boot_check", R"({"result":{"ed25519":{"supported":"true"}}})"), "null");
    EXPECT_EQ(call("report_boot_check", R"({"result":null})"), "null");
    EXPECT_EQ(call("report_boot_check", R"({"result":{"other":1}})"), "null");
    EXPECT_EQ(log.text(),
              "[tolvo_desktop_lib] [info] WebCrypto Ed25519 supported: {\"ed25519\":{\"supported\":true},\"x\":1}\n"
              "[tolvo_desktop_lib] [warning] WebCrypto Ed25519 NOT supported: {\"ed25519\":{\"supported\":\"true\"}}\n"
              "[tolvo_desktop_lib] [warning] WebCrypto Ed25519 NOT supported: null\n"
              "[tolvo_desktop_lib] [warning] WebCrypto Ed25519 NOT supported: {\"other\":1}\n");
}

TEST_F(Commands, UiLanguageStoresAndLogsOnlyChanges) {
    LogCapture log({"tolvo_desktop_lib"});
    EXPECT_EQ(call("ui_language", R"({"language":"de-CH"})"), "null");
    auto file = *app_.path().app_data_dir() / "ui-language";
    std::ifstream in(file);
    std::string stored;
    in >> stored;
    EXPECT_EQ(stored, "de");
    fs::remove(file);
    EXPECT_EQ(call("ui_language", R"({"language":"de"})"), "null");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(call("ui_language", R"({"language":"klingon"})"), "null");
    EXPECT_EQ(locale::tolvo_language(), locale::Language::en);
    EXPECT_EQ(log.text(), "[tolvo_desktop_lib] [info] UI language: de\n[tolvo_desktop_lib] [info] UI language: en\n");
}

TEST_F(Commands, WebUpdatesInfo) {
    app_.manage(std::make_shared<web_root::ActiveWeb>(ota::Build{"/x", "bundled", 0, ota::BuildSource::Bundled}));
    EXPECT_EQ(call("web_updates_info", "{}"),
              R"({"web":{"version":"bundled","buildNumber":0,"source":"bundled"},"shell":{"version":"0.1.29","platform":"linux"}})");
    app_.state<web_root::ActiveWeb>()->replace(web_root::NeedsUpdate{5, std::nullopt});
    EXPECT_EQ(call("web_updates_info", "{}"), R"({"web":null,"shell":{"version":"0.1.29","platform":"linux"}})");
}

TEST_F(Commands, BootReportCountsOncePerLaunchAndOnlyFromItsOwnPage) {
    fs::create_directories(home_ / "shipped");
    std::ofstream(home_ / "shipped/index.html") << "x";
    auto ota = std::make_shared<ota::Ota>(home_ / "data", home_ / "cache", home_ / "shipped", std::nullopt);
    app_.manage(ota);
    auto active = std::make_shared<web_root::ActiveWeb>(ota::Build{home_ / "shipped", "bundled", 0});
    app_.manage(active);
    LogCapture log({"tolvo_desktop_lib"});
    auto report = [&] {
        auto answer = std::make_shared<Answer>();
        dispatch::dispatch(app::commands::table(), app_, json_invoke("report_boot_complete", "{}"), recorder(answer));
        EXPECT_TRUE(answer->wait());
        return answer->body;
    };
    // A page still showing from before the relaunch (its document came before epoch 1) confirms nothing.
    EXPECT_EQ(report(), "null");
    EXPECT_FALSE(active->booted.load());
    active->page_epoch = active->epoch.load();
    EXPECT_EQ(report(), "null");
    EXPECT_TRUE(active->booted.load());
    EXPECT_EQ(report(), "null");
    EXPECT_TRUE(fs::exists(ota->state_file()));  // the one counted report was recorded
    auto text = log.text();
    auto first = text.find("Tolvo booted web build 0 (Bundled)");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Tolvo booted", first + 1), std::string::npos);
}

}  // namespace
