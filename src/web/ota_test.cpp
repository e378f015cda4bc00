/*
 * Exercises the launch bookkeeping against real folders and a real state file. A case lays out
 * builds and JSON by hand, calls the manager, then reads the state back from disk, so both the
 * returned choice and what the next launch will find are checked. Some cases rewrite the state
 * file between calls on one manager, which works only because a launch reads it afresh.
 */
#include "web/ota.h"

#include "temp_folder.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;
using testing_support::put;

class OtaLaunch : public ::testing::Test {
protected:
    // The shipped folder gets a page but no tolvo-web-bundle.json, so the bundled build counts as
    // number 0 until a case adds a manifest.
    void SetUp() override {
        root_ = temp_.path();
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "shipped");
        put(root_ / "shipped/index.html", "shipped");
    }

    // The hash is well formed but belongs to no archive; that is enough, because these cases start
    // from builds already in place and download nothing.
    static std::string manifest(std::uint64_t number, std::uint64_t min_shell = 1) {
        return R"({"format":"dremmodb.tolvo.web","formatVersion":1,"version":"1.)" + std::to_string(number) +
               R"(","buildNumber":)" + std::to_string(number) + R"(,"minShellVersion":)" + std::to_string(min_shell) +
               R"(,"entry":"index.html","archive":{"path":"b.zip","hash":"sha256-)" + std::string(64, 'a') +
               R"(","size":1}})";
    }
    void install(const std::string& folder, std::uint64_t number, std::uint64_t min_shell = 1) {
        auto dir = root_ / "cache/tolvo-web/builds" / folder;
        put(dir / "index.html", "build");
        put(dir / ".tolvo-verified.json", manifest(number, min_shell));
    }
    void state(const std::string& json) { put(root_ / "data/tolvo-state.json", json); }
    // Ota holds a mutex and cannot be moved, so it has to be returned as a temporary, which is
    // built directly in the caller's variable.
    ota::Ota make() { return ota::Ota(root_ / "data", root_ / "cache", root_ / "shipped", std::nullopt); }
    ota::BootState read() { return ota::read_state(root_ / "data/tolvo-state.json"); }
    testing_support::TempFolder temp_{"tolvo-ota"};
    fs::path root_;
};

TEST_F(OtaLaunch, NothingButTheShippedBuild) {
    auto ota = make();
    auto choice = ota.prepare_launch();
    ASSERT_TRUE(choice) << choice.error();
    ASSERT_TRUE(choice->build);
    EXPECT_EQ(choice->build->number, 0u);
    EXPECT_EQ(choice->build->source, ota::BuildSource::Bundled);
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{0, 1}));
}

// Attempts 2 means build 7 has used up its two launches, so the first call fails it and starts 5
// with attempts 1. Build 5 goes the same way: the next call raises it to 2, the one after fails it
// and falls back to the shipped 3.
TEST_F(OtaLaunch, SecondUnconfirmedLaunchMarksTheBuildFailed) {
    install("7", 7);
    install("5", 5);
    put(root_ / "shipped/tolvo-web-bundle.json", manifest(3));
    state(R"({"pendingBoot":{"buildNumber":7,"attempts":2}})");
    auto ota = make();
    auto choice = ota.prepare_launch();
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_EQ(choice->build->number, 5u);
    EXPECT_EQ(read().failed_builds, std::vector<std::uint64_t>{7});
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{5, 1}));
    // Launched again without confirming: attempts 2, then the shipped build.
    EXPECT_EQ(ota.prepare_launch()->build->number, 5u);
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{5, 2}));
    EXPECT_EQ(ota.prepare_launch()->build->number, 3u);
    EXPECT_EQ(read().failed_builds, (std::vector<std::uint64_t>{5, 7}));
}

TEST_F(OtaLaunch, InterruptedStartsNeverFailTheLastGoodBuild) {
    install("7", 7);
    // Kept without braces so each state below can append its own fields. With a minimum of 7 the
    // shipped build, number 0, cannot step in: failing build 7 would leave nothing to run.
    const std::string good = R"("minWebBuild":7,"lastGoodBuild":7)";
    state("{" + good + R"(,"pendingBoot":{"buildNumber":7,"attempts":1}})");
    auto ota = make();
    // The second start of build 7 that ends before its boot report, then the start after it.
    EXPECT_EQ(ota.prepare_launch()->build->number, 7u);
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{7, 2}));
    // The limit is reached, but for the last good build the count starts over at 1.
    EXPECT_EQ(ota.prepare_launch()->build->number, 7u);
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{7, 1}));
    EXPECT_EQ(read().failed_builds, std::vector<std::uint64_t>{});

    // A state file that already lists the last good build as failed lets it start again.
    state("{" + good + R"(,"failedBuilds":[3,7]})");
    EXPECT_EQ(ota.prepare_launch()->build->number, 7u);
    EXPECT_EQ(read().failed_builds, std::vector<std::uint64_t>{3});

    // A newer build that never confirmed still fails after two launches and gives way to the last good one.
    install("9", 9);
    state("{" + good + R"(,"pendingBoot":{"buildNumber":9,"attempts":2}})");
    EXPECT_EQ(ota.prepare_launch()->build->number, 7u);
    EXPECT_EQ(read().failed_builds, std::vector<std::uint64_t>{9});
}

TEST_F(OtaLaunch, ShippedBuildIsNeverMarkedFailedAndAlwaysACandidate) {
    // A downloaded build would be barred here by its shell requirement of 2, its two used launches
    // and its entry on the failed list. None of these stops the shipped one.
    put(root_ / "shipped/tolvo-web-bundle.json", manifest(7, 2));
    state(R"({"pendingBoot":{"buildNumber":7,"attempts":2},"failedBuilds":[7]})");
    auto ota = make();
    auto choice = ota.prepare_launch();
    ASSERT_TRUE(choice->build);
    EXPECT_EQ(choice->build->number, 7u);
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{7, 1}));
}

TEST_F(OtaLaunch, MinimumAndFoldersAndOrder) {
    install("08", 8);      // read as build 8
    install("9", 10);      // name and manifest disagree: ignored
    install("11", 11, 2);  // needs a newer shell
    state(R"({"minWebBuild":8})");
    auto ota = make();
    // Builds 8 and 11 are listed; the shell requirement of 11 is applied only when a launch picks
    // a candidate.
    EXPECT_EQ(ota.installed_builds().size(), 2u);
    EXPECT_EQ(ota.prepare_launch()->build->number, 8u);
    state(R"({"minWebBuild":12,"pendingBoot":{"buildNumber":3,"attempts":1}})");
    auto none = ota.prepare_launch();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->build);
    EXPECT_EQ(none->min_web_build, 12u);
    // With nothing to start, the pending boot stays as it was: no attempt is counted against build
    // 3.
    EXPECT_EQ(read().pending_boot, (ota::PendingBoot{3, 1}));
}

TEST_F(OtaLaunch, DownloadedWinsOverShippedOfTheSameNumber) {
    install("9", 9);
    put(root_ / "shipped/tolvo-web-bundle.json", manifest(9));
    EXPECT_EQ(make().prepare_launch()->build->source, ota::BuildSource::Downloaded);
}

TEST_F(OtaLaunch, KeepsTheTwentyHighestFailedBuilds) {
    std::string failed;
    for (int i = 1; i <= 21; ++i) failed += (i > 1 ? "," : "") + std::to_string(i);
    state(R"({"failedBuilds":[)" + failed + "]}");
    auto ota = make();
    ASSERT_TRUE(ota.prepare_launch());
    auto kept = read().failed_builds;
    ASSERT_EQ(kept.size(), 20u);
    // Of 1 to 21 only the lowest is dropped, and the list runs upward from 2.
    EXPECT_EQ(kept.front(), 2u);
}

TEST_F(OtaLaunch, ConfirmedStartRecordsAndCleansUp) {
    install("5", 5);
    install("9", 9);
    install("12", 12);
    state(R"({"failedBuilds":[12]})");
    auto ota = make();
    auto nine = ota.installed_builds();
    auto it = std::find_if(nine.begin(), nine.end(), [](const ota::Build& b) { return b.number == 9; });
    ASSERT_NE(it, nine.end());
    ASSERT_TRUE(ota.report_boot_complete(*it));
    auto s = read();
    EXPECT_EQ((std::pair{s.last_good_build, s.min_web_build}), (std::pair<std::uint64_t, std::uint64_t>{9, 9}));
    // The number outlives its folder, and should_install refuses a listed number even when it is
    // newer.
    EXPECT_EQ(s.failed_builds, std::vector<std::uint64_t>{12});
    EXPECT_FALSE(fs::exists(root_ / "cache/tolvo-web/builds/5"));
    EXPECT_TRUE(fs::exists(root_ / "cache/tolvo-web/builds/9"));
    EXPECT_FALSE(fs::exists(root_ / "cache/tolvo-web/builds/12"));
}

// The first call is the accepted baseline, 5 above the newest present 4. Each refusal changes one
// argument: a number only equal to the newest, an entry on the failed list, a shell requirement of
// 2.
TEST(OtaInstall, ShouldInstall) {
    EXPECT_TRUE(ota::should_install(5, 1, 4, {}));
    EXPECT_FALSE(ota::should_install(4, 1, 4, {}));
    EXPECT_FALSE(ota::should_install(5, 1, 4, {5}));
    EXPECT_FALSE(ota::should_install(5, 2, 4, {}));
}

}  // namespace
