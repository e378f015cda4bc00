/*
 * Checks the boot-state file from both sides and the rules that pick a build to launch. The
 * fixture gives its tests a state file in a temporary folder: the read tests plant raw text and
 * compare the decoded struct, the write tests compare the raw bytes or feed them back through the
 * reader. One fully filled state serves as the expected value for reads and as the input for
 * writes, so the two directions are held to the same data. The later tests need no files: they
 * build small lists of builds in memory and check which ones are kept or chosen, and how ties are
 * settled.
 */
#include "web/boot_state.h"

#include "temp_folder.h"
#include "web/build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace {
namespace fs = std::filesystem;
using ota::BootState;
using ota::PendingBoot;

// GoogleTest constructs a new fixture object for each test, so the paths are set anew in SetUp and
// a test that needs an existing file has to write it itself.
class BootStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        file_ = dir_ / "tolvo-state.json";
    }
    // Binary mode keeps "\r\n" and stray bytes as given. The stream is a temporary, so it is
    // flushed and closed at the end of the statement, before any read that follows. Opening also
    // truncates, so a shorter text leaves no tail of a longer one.
    void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    // Returns the raw bytes without going through the reader, so that a mistake shared by reader
    // and writer cannot hide a wrong layout.
    std::string read() const {
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a
    // failed write it therefore still reads, and returns whatever the file then holds.
    BootState round_trip(const BootState& state) {
        auto written = ota::write_state(file_, state);
        EXPECT_TRUE(written) << written.error();
        return ota::read_state(file_);
    }
    testing_support::TempFolder temp_{"tolvo-boot-state"};
    fs::path dir_, file_;
};

// Every member differs from its default, so a key lost or reset in either direction shows up in a
// comparison. The values follow the member order of BootState, which is also the key order of the
// array form.
const BootState full{9, 8, PendingBoot{12, 2}, {3, 7}, 1700000000123.0};

TEST_F(BootStateFile, MissingFileIsTheEmptyState) { EXPECT_EQ(ota::read_state(file_), BootState{}); }

TEST_F(BootStateFile, ReadingIsAllOrNothing) {
    struct Case {
        const char* text;
        BootState state;
    };
    // Many faulty texts carry a valid minWebBuild of 9, so a reader that kept the good keys would
    // return 9 where the empty state's 0 is expected. The numeric cases sit at the edges:
    // 4294967296 is one more than 32-bit attempts can hold, and 18446744073709551616 one more than
    // a 64-bit build number. An "attempts" of -1 at the top level is harmless, as it is only an
    // unknown key there, while inside pendingBoot it resets everything. The six-value array fails
    // because the record has five keys.
    const Case cases[] = {
        {"{}", {}},
        {R"({"minWebBuild":9,"lastGoodBuild":8,"pendingBoot":{"buildNumber":12,"attempts":2},)"
         R"("failedBuilds":[3,7],"lastCheckAt":1700000000123.0})",
         full},
        {R"({"lastCheckAt":1700000000123,"failedBuilds":[3,7],"pendingBoot":{"attempts":2,"buildNumber":12},)"
         R"("lastGoodBuild":8,"minWebBuild":9})",
         full},  // any key order; an integer lastCheckAt
        {R"({"minWebBuild":9,"note":"hello","pendingBoot":{"buildNumber":1,"attempts":1,"why":[]}})",
         {9, 0, PendingBoot{1, 1}, {}, 0}},  // unknown keys ignored
        {R"({"pendingBoot":null,"minWebBuild":4})", {4, 0, std::nullopt, {}, 0}},
        {" \n{\"minWebBuild\": 4}\r\n\t", {4, 0, std::nullopt, {}, 0}},
        {R"({"minWebBuild":18446744073709551615,"attempts":-1})", {18446744073709551615u, 0, std::nullopt, {}, 0}},
        {R"({"lastCheckAt":-5})", {0, 0, std::nullopt, {}, -5.0}},
        // The array of the values in key order; missing values at the end take their defaults.
        {R"([9,8,[12,2],[3,7],1700000000123.0])", full},
        {R"([9,8,{"buildNumber":12,"attempts":2}])", {9, 8, PendingBoot{12, 2}, {}, 0}},
        {"[9]", {9, 0, std::nullopt, {}, 0}},
        {"[]", {}},
        // Any fault resets every key.
        {R"({"minWebBuild":9,"lastGoodBuild":"8"})", {}},
        {R"({"minWebBuild":9,"lastGoodBuild":null})", {}},
        {R"({"minWebBuild":9,"failedBuilds":null})", {}},
        {R"({"minWebBuild":9,"lastCheckAt":null})", {}},
        {R"({"minWebBuild":9,"lastCheckAt":"1"})", {}},
        {R"({"minWebBuild":9,"minWebBuild":9})", {}},
        {R"({"minWebBuild":9}{})", {}},
        {R"({"minWebBuild":9} x)", {}},
        {R"({"minWebBuild":9,"pendingBoot":{"buildNumber":12}})", {}},
        {R"({"minWebBuild":9,"pendingBoot":{"attempts":1}})", {}},
        {R"({"minWebBuild":9,"pendingBoot":{"buildNumber":12,"attempts":-1}})", {}},
        {R"({"minWebBuild":9,"pendingBoot":{"buildNumber":12,"attempts":4294967296}})", {}},
        {R"({"minWebBuild":9,"pendingBoot":{"buildNumber":12,"attempts":1.0}})", {}},
        {R"({"minWebBuild":9,"pendingBoot":[12]})", {}},
        {R"({"minWebBuild":9,"pendingBoot":true})", {}},
        {R"({"minWebBuild":9,"failedBuilds":[3,-7]})", {}},
        {R"({"minWebBuild":9,"failedBuilds":[3,7.0]})", {}},
        {R"({"minWebBuild":9,"failedBuilds":{}})", {}},
        {R"({"minWebBuild":-9})", {}},
        {R"({"minWebBuild":9.0})", {}},
        {R"({"minWebBuild":18446744073709551616})", {}},
        {R"({"lastCheckAt":1e400})", {}},
        {R"([9,8,null,[],0.0,1])", {}},
        {"\"state\"", {}},
        {"null", {}},
        {"", {}},
        {"{\"minWebBuild\":9,\"note\":\"\xff\"}", {}},
        {"\xEF\xBB\xBF{}", {}},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(ota::read_state(file_), c.state) << c.text;
    }
}

TEST_F(BootStateFile, UnreadableFileIsTheEmptyState) {
    // A folder with the file's name gives a path that exists but has no text to read, unlike the
    // missing file tested above.
    fs::create_directories(file_);
    EXPECT_EQ(ota::read_state(file_), BootState{});
}

TEST_F(BootStateFile, WrittenLayout) {
    ASSERT_TRUE(ota::write_state(file_, BootState{}));
    // Compared byte for byte, so the key order, the indent and the missing line feed after the
    // last brace are all fixed here.
    EXPECT_EQ(read(),
              "{\n"
              "  \"minWebBuild\": 0,\n"
              "  \"lastGoodBuild\": 0,\n"
              "  \"pendingBoot\": null,\n"
              "  \"failedBuilds\": [],\n"
              "  \"lastCheckAt\": 0.0\n"
              "}");

    ASSERT_TRUE(ota::write_state(file_, full));
    EXPECT_EQ(read(),
              "{\n"
              "  \"minWebBuild\": 9,\n"
              "  \"lastGoodBuild\": 8,\n"
              "  \"pendingBoot\": {\n"
              "    \"buildNumber\": 12,\n"
              "    \"attempts\": 2\n"
              "  },\n"
              "  \"failedBuilds\": [\n"
              "    3,\n"
              "    7\n"
              "  ],\n"
              "  \"lastCheckAt\": 1700000000123.0\n"
              "}");
    // The temporary file was renamed over the target, so its own name must be gone after a
    // successful write.
    EXPECT_FALSE(fs::exists(dir_ / "tolvo-state.json.tmp"));
    EXPECT_EQ(ota::read_state(file_), full);
}

TEST_F(BootStateFile, IntegerLastCheckAtIsWrittenWithAFraction) {
    write(R"({"lastCheckAt":1700000000000,"note":"gone after the next write"})");
    auto state = ota::read_state(file_);
    EXPECT_EQ(state.last_check_at, 1700000000000.0);
    ASSERT_TRUE(ota::write_state(file_, state));
    const auto text = read();
    EXPECT_NE(text.find("\"lastCheckAt\": 1700000000000.0\n"), std::string::npos) << text;
    // The state struct has no place for unknown keys, so reading and writing back drops them.
    EXPECT_EQ(text.find("note"), std::string::npos) << text;
}

TEST_F(BootStateFile, LastCheckAtReadsBackExactly) {
    struct Case {
        double value;
        const char* written;
    };
    // A null `written` marks the extremes, whose plain decimal form is hundreds of digits long:
    // these are checked only for reading back and for having a fraction and no exponent.
    const Case cases[] = {
        {0.0, "0.0"},
        {5.0, "5.0"},
        {1700000000000.5, "1700000000000.5"},
        {0.1, "0.1"},
        {9007199254740993.0, "9007199254740992.0"},  // the nearest double, as the reader gets it
        {1e16, "10000000000000000.0"},
        {1e23, "100000000000000000000000.0"},                // shortest digits, not the exact 99999999999999991611392
        {18446744073709551616.0, "18446744073709552000.0"},  // beyond 64 bits: still a double on reading
        {1.5e-7, "0.00000015"},
        {-0.0, "-0.0"},
        {-5.25, "-5.25"},
        {std::numeric_limits<double>::max(), nullptr},
        {std::numeric_limits<double>::denorm_min(), nullptr},
    };
    for (const auto& c : cases) {
        BootState state;
        state.last_check_at = c.value;
        auto back = round_trip(state);
        EXPECT_EQ(back.last_check_at, c.value) << c.value;
        // -0.0 == 0.0 holds for doubles, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(back.last_check_at), std::signbit(c.value)) << c.value;
        const auto text = read();
        const auto at = text.find("\"lastCheckAt\": ");
        ASSERT_NE(at, std::string::npos);
        // The key with its quotes, colon and space is 15 characters long, and the 2 taken off the
        // end are the line feed and the closing brace. This works only because lastCheckAt is the
        // last key written.
        const auto number = text.substr(at + 15, text.size() - at - 15 - 2);
        EXPECT_EQ(number.find_first_of("eE"), std::string::npos) << number;
        EXPECT_NE(number.find('.'), std::string::npos) << number;
        if (c.written) {
            EXPECT_EQ(number, c.written);
        }
    }
    // Not a JSON number: written as "never checked" rather than making the file unreadable.
    BootState odd{4, 0, std::nullopt, {}, std::numeric_limits<double>::quiet_NaN()};
    // The minimum of 4 has to survive: had the NaN been written as null, the reader would have
    // reset the whole state and returned 0 here.
    EXPECT_EQ(round_trip(odd), (BootState{4, 0, std::nullopt, {}, 0.0}));
}

TEST_F(BootStateFile, WriteCreatesTheFolderAndReplacesTheFile) {
    const auto nested = dir_ / "a" / "b" / "tolvo-state.json";
    ASSERT_TRUE(ota::write_state(nested, full));
    EXPECT_EQ(ota::read_state(nested), full);
    const BootState next{10, 10, std::nullopt, {}, 1.0};
    ASSERT_TRUE(ota::write_state(nested, next));
    EXPECT_EQ(ota::read_state(nested), next);
    // Exactly one entry means that neither of the two writes left its temporary file beside the
    // state file.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BootStateFile, FailedWritesLeaveThePreviousFile) {
    // The parent "folder" is a file.
    std::ofstream(dir_ / "plain") << "x";
    auto folder = ota::write_state(dir_ / "plain" / "tolvo-state.json", full);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("creating the folder ")) << folder.error();

    // The temporary file cannot be made: a folder holds its name.
    ASSERT_TRUE(ota::write_state(file_, full));
    // The inner folder makes the blocking one non-empty, so it cannot simply be removed or
    // replaced like an empty folder.
    fs::create_directories(dir_ / "tolvo-state.json.tmp" / "x");
    auto temporary = ota::write_state(file_, BootState{});
    ASSERT_FALSE(temporary);
    EXPECT_TRUE(temporary.error().starts_with("writing ")) << temporary.error();
    EXPECT_EQ(ota::read_state(file_), full);
    fs::remove_all(dir_ / "tolvo-state.json.tmp");

    // The rename fails: the state file's name is a folder that is not empty.
    const auto blocked = dir_ / "blocked.json";
    // Here the temporary file can be written, since only the final name is taken, so the failure
    // comes at the rename step.
    fs::create_directories(blocked / "inside");
    auto rename = ota::write_state(blocked, full);
    ASSERT_FALSE(rename);
    EXPECT_TRUE(rename.error().starts_with("renaming ")) << rename.error();
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST(BootStateClock, NowMsIsWholeMillisecondsSinceTheEpoch) {
    using namespace std::chrono;
    // Both bounds are cut to whole milliseconds just as now_ms cuts its value, so equality at
    // either end is allowed. The check relies on the system clock not being set back between the
    // calls.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const double now = ota::now_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(now, std::floor(now));
    EXPECT_GE(now, static_cast<double>(before));
    EXPECT_LE(now, static_cast<double>(after));
}

// ---- build choice ----

ota::Build build(std::uint64_t number, ota::BuildSource source = ota::BuildSource::Downloaded,
                 std::uint64_t min_shell_version = 1, std::string version = "") {
    // The default name follows the number, 5 giving "v5", so expected lists can name builds
    // briefly. Tests with two builds of one number pass their own names to tell them apart.
    if (version.empty()) version = "v" + std::to_string(number);
    return ota::Build{"/builds/" + std::to_string(number), version, number, source, "index.html", min_shell_version};
}

std::vector<std::string> versions(const std::vector<ota::Build>& builds) {
    std::vector<std::string> out;
    for (const auto& b : builds) out.push_back(b.version);
    return out;
}

TEST(BuildChoice, OldFormOfABuildKeepsItsDefaults) {
    // Only four values are given, so the entry page and the minimum shell version must come from
    // the defaults of Build.
    const ota::Build bundled{"/res/tolvo", "bundled", 0, ota::BuildSource::Bundled};
    EXPECT_EQ(bundled.entry, "index.html");
    EXPECT_EQ(bundled.min_shell_version, 1u);
    EXPECT_EQ(ota::to_string(ota::BuildSource::Bundled), "Bundled");
    EXPECT_EQ(ota::to_string(ota::BuildSource::Downloaded), "Downloaded");
}

TEST(BuildChoice, LaunchCandidatesKeepTheOrderOfThoseThatPass) {
    const std::vector<ota::Build> builds = {build(5), build(12), build(7, ota::BuildSource::Downloaded, 2),
                                            build(3), build(9),  build(0, ota::BuildSource::Bundled)};
    // Builds 12 and 3 are dropped by the failed list, while 7 is dropped because it asks for shell
    // version 2. The next check passes no failed builds and still lacks 7, which separates the two
    // reasons.
    EXPECT_EQ(versions(ota::launch_candidates(builds, {12, 3})), (std::vector<std::string>{"v5", "v9", "v0"}));
    EXPECT_EQ(versions(ota::launch_candidates(builds, {})), (std::vector<std::string>{"v5", "v12", "v3", "v9", "v0"}));
    EXPECT_TRUE(ota::launch_candidates({}, {1}).empty());
}

TEST(BuildChoice, ChooseTakesTheFirstOfTheHighestWhenItReachesTheMinimum) {
    // A downloaded build ahead of the bundled one with the same number wins.
    const std::vector<ota::Build> candidates = {build(5), build(9, ota::BuildSource::Downloaded, 1, "downloaded 9"),
                                                build(9, ota::BuildSource::Bundled, 1, "bundled 9")};
    EXPECT_EQ(ota::choose_build(candidates, 0)->version, "downloaded 9");
    EXPECT_EQ(ota::choose_build(candidates, 9)->version, "downloaded 9");
    EXPECT_EQ(ota::choose_build(candidates, 10), std::nullopt);  // only the first is compared: 5 never counts
    EXPECT_EQ(ota::choose_build({}, 0), std::nullopt);
    // Zero is an ordinary build number here, and reaching the minimum includes being equal to it.
    EXPECT_EQ(ota::choose_build({build(0, ota::BuildSource::Bundled)}, 0)->number, 0u);

    // The same with the bundled build first.
    const std::vector<ota::Build> reversed = {candidates[2], candidates[1], candidates[0]};
    // With the order turned round the bundled build wins, so the position in the list settles the
    // tie and not the source.
    EXPECT_EQ(ota::choose_build(reversed, 0)->version, "bundled 9");
}

TEST(BuildChoice, NewestRunnableIsTheLastOfTheHighestRunnable) {
    const std::vector<ota::Build> builds = {build(7, ota::BuildSource::Downloaded, 1, "first 7"),
                                            build(9, ota::BuildSource::Downloaded, 2), build(3),
                                            build(7, ota::BuildSource::Downloaded, 1, "second 7")};
    // Build 9 has the highest number but needs shell version 2, so the choice falls to the two 7s.
    // The later one wins, the opposite of the tie rule in choose_build.
    EXPECT_EQ(ota::newest_runnable(builds)->version, "second 7");
    EXPECT_EQ(ota::newest_runnable({build(9, ota::BuildSource::Downloaded, 2)}), std::nullopt);
    EXPECT_EQ(ota::newest_runnable({}), std::nullopt);
}

}  // namespace
