/*
 * Checks which web build is offered or chosen, using builds and a state file written as plain
 * files into a temporary folder. The fixture registers the updater over those folders, and a test
 * that needs a served root registers or replaces it itself. Files are put in place before the call
 * under test, so each result follows from what is on disk and the root then active.
 */
#include "web/web_root.h"

#include "temp_folder.h"
#include "tree_snapshot.h"

#include "ipc_calls.h"
#include "web/ota.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;
using testing_support::put;

class WebRootChoice : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        put(root_ / "shipped/index.html", "shipped");
        app_.manage(std::make_shared<ota::Ota>(root_ / "data", root_ / "cache", root_ / "shipped", std::nullopt));
    }
    // Only the page and its record are written, not the archive the record names. The folder name
    // and buildNumber both come from n: install(7) fills builds/7 with version v7.
    void install(std::uint64_t n) {
        auto dir = root_ / "cache/tolvo-web/builds" / std::to_string(n);
        put(dir / "index.html", "build");
        put(dir / ".tolvo-verified.json",
            R"({"format":"dremmodb.tolvo.web","formatVersion":1,"version":"v)" + std::to_string(n) +
                R"(","buildNumber":)" + std::to_string(n) +
                R"(,"minShellVersion":1,"entry":"index.html","archive":{"path":"b.zip","hash":"sha256-)" +
                std::string(64, '0') + R"(","size":1}})");
    }
    // Declared before app_, so it is destroyed after it and the folder object outlives the app.
    testing_support::TempFolder temp_{"tolvo-web-root"};
    fs::path root_;
    platform::App app_{testing_support::app_context()};
};

TEST_F(WebRootChoice, NewerBuildNowSkipsFailedBuilds) {
    install(5);
    install(7);
    // With 3 served, both 5 and 7 are newer; marking 7 as failed leaves 5 as the answer.
    put(root_ / "data/tolvo-state.json", R"({"failedBuilds":[7]})");
    app_.manage(std::make_shared<web_root::ActiveWeb>(ota::Build{root_ / "shipped", "bundled", 3}));
    auto newer = web_root::newer_build_now(app_);
    ASSERT_TRUE(newer) << newer.error();
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->number, 5u);

    // Serving 5 leaves nothing to offer: 5 is not newer than itself and 7 is still marked failed.
    app_.state<web_root::ActiveWeb>()->replace(ota::Build{root_ / "x", "v5", 5, ota::BuildSource::Downloaded});
    EXPECT_FALSE(*web_root::newer_build_now(app_));
    // The minimum of 9 does not filter the offer, so 5 is returned although it is below it.
    app_.state<web_root::ActiveWeb>()->replace(web_root::NeedsUpdate{9, std::nullopt});
    EXPECT_EQ((*web_root::newer_build_now(app_))->number, 5u);
}

TEST_F(WebRootChoice, DescriptionsForTheLog) {
    EXPECT_EQ(web_root::describe(ota::Build{"/b/7", "1.7", 7, ota::BuildSource::Downloaded}),
              "Downloaded build 7 (1.7) from /b/7");
    EXPECT_EQ(web_root::describe(web_root::NeedsUpdate{3, std::nullopt}), "update required (data needs build 3): None");
    EXPECT_EQ(web_root::describe(web_root::NeedsUpdate{3, "a \"b\" \\"}),
              "update required (data needs build 3): Some(\"a \\\"b\\\" \\\\\")");
    // An error text reaches the log on one line, its line breaks and control bytes escaped.
    EXPECT_EQ(web_root::describe(web_root::NeedsUpdate{3, "no\nbuild\x1b"}),
              "update required (data needs build 3): Some(\"no\\nbuild\\x1b\")");
}

TEST_F(WebRootChoice, InitLeavesTheDownloadForLaterWhenNothingReachesTheMinimum) {
    // No build is installed here, so nothing reaches 4 and init has to return the needs-update
    // state carrying that number.
    put(root_ / "data/tolvo-state.json", R"({"minWebBuild":4})");
    auto active = web_root::init(*app_.state<ota::Ota>());
    EXPECT_TRUE(active->download_at_start);
    ASSERT_TRUE(std::holds_alternative<web_root::NeedsUpdate>(active->current()));
    EXPECT_EQ(std::get<web_root::NeedsUpdate>(active->current()).min_build, 4u);
    EXPECT_EQ(active->epoch.load(), 1u);
}

}  // namespace
