/*
 * Sends page commands through the web command table and compares the answers as exact text. Both
 * tests put the state the handlers look up into `app_` first, then change it between calls. A boot
 * report answers null whether it counts or not, so that test tells the cases apart by the `booted`
 * flag, the state file and the log.
 */
#include "web/commands.h"

#include "command_test.h"
#include "common/build_settings.h"
#include "log_capture.h"
#include "web/ota.h"
#include "web/web_root.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
namespace fs = std::filesystem;
using testing_support::Answer;
using testing_support::json_invoke;
using testing_support::LogCapture;
using testing_support::recorder;

class Commands : public testing_support::CommandTest {
protected:
    Commands() : CommandTest(web::commands()) {}
};

TEST_F(Commands, WebUpdatesInfo) {
    app_.manage(std::make_shared<web_root::ActiveWeb>(ota::Build{"/x", "bundled", 0, ota::BuildSource::Bundled}));
    // The last brace closes the whole answer, so either `web` part can go in front.
    const std::string shell =
        R"("shell":{"version":")" + std::string(build_settings::version) + R"(","platform":"linux"}})";
    EXPECT_EQ(call("web_updates_info", "{}"),
              R"({"web":{"version":"bundled","buildNumber":0,"source":"bundled"},)" + shell);
    // With no running build to report, `web` turns null while `shell` stays the same.
    app_.state<web_root::ActiveWeb>()->replace(web_root::NeedsUpdate{5, std::nullopt});
    EXPECT_EQ(call("web_updates_info", "{}"), R"({"web":null,)" + shell);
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
        // This row runs on the pool, so the wait must come before any check of its effects.
        ipc::dispatch(web::commands(), app_, json_invoke("report_boot_complete", "{}"), recorder(answer));
        EXPECT_TRUE(answer->wait());
        return answer->body;
    };
    // A page still showing from before the relaunch (its document came before epoch 1) confirms nothing.
    EXPECT_EQ(report(), "null");
    EXPECT_FALSE(active->booted.load());
    // Without equal epochs, the later reports would also return before touching `booted`.
    active->page_epoch = active->epoch.load();
    EXPECT_EQ(report(), "null");
    EXPECT_TRUE(active->booted.load());
    EXPECT_EQ(report(), "null");
    EXPECT_TRUE(fs::exists(ota->state_file()));  // the one counted report was recorded
    auto text = log.text();
    auto first = text.find("Tolvo booted web build 0 (Bundled)");
    EXPECT_NE(first, std::string::npos);
    // Searching from `first + 1` skips the line already found, so a hit would mean a second
    // counted boot.
    EXPECT_EQ(text.find("Tolvo booted", first + 1), std::string::npos);
}

}  // namespace
