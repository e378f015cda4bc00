// The traffic export on disk and the agent windows' export, reveal and link commands through the dispatcher.
#include "agent/export.h"

#include "agent/clients.h"
#include "agent/commands.h"
#include "agent/peer.h"
#include "command_test.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing_support::contents;
using testing_support::put;

mode_t mode_of(const fs::path& file) {
    struct stat st {};
    // lstat reports on a link itself and does not follow it, so a link left at the name could not
    // borrow the mode of its target. The mask drops the file type and keeps the permission, set-id
    // and sticky bits. A missing file gives 0, which none of the expected modes equals.
    return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ExportFile, NamedByTheTimeWithOneDotAndPrivate) {
    EXPECT_EQ(export_file_name(1797553948123, true, true), "tolvo-agent-log-2026-12-18T00-32-28-123Z-redacted.ndjson");
    EXPECT_EQ(export_file_name(0, false, false), "tolvo-agent-log-1970-01-01T00-00-00-000Z.json");

    testing_support::TempFolder folder("tolvo-export");
    // The time 5 is used both for this name and for the write below, so the link stands exactly
    // where the export will go.
    auto name = export_file_name(5, false, false);
    put(folder / "elsewhere.txt", "keep");
    fs::create_symlink(folder / "elsewhere.txt", folder / name);
    auto written = write_export(folder.path(), "{}", 5, false, false);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, folder / name);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(*written)));
    EXPECT_EQ(contents(*written), "{}");
    EXPECT_EQ(mode_of(*written), 0600u);
    // Had the write gone through the link, this file would now hold "{}".
    EXPECT_EQ(contents(folder / "elsewhere.txt"), "keep");

    // A directory already standing at the name for time 6 makes the write fail without relying on
    // permissions, which would not stop a run as root.
    fs::create_directory(folder / export_file_name(6, false, false));
    auto refused = write_export(folder.path(), "{}", 6, false, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with((folder / export_file_name(6, false, false)).string() + ": "))
        << refused.error();
}

class AgentWindowCommands : public testing_support::CommandTest {
protected:
    AgentWindowCommands() : CommandTest(commands()) {}
    void SetUp() override {
        CommandTest::SetUp();
        // The commands and the test share these two objects, so a test can look into `last_` after
        // a call to see what the command stored.
        app_.manage(bridge_);
        app_.manage(last_);
    }
    std::shared_ptr<bridge::Bridge> bridge_ = std::make_shared<bridge::Bridge>(bridge::Shell{}, home_ / "data");
    std::shared_ptr<LastExport> last_ = std::make_shared<LastExport>();
};

TEST_F(AgentWindowCommands, ExportsLandInTheDownloadsFolderAndTheRevealNeedsOne) {
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    // The bus address names a socket that does not exist, so the reveal cannot open a real file
    // manager and its failure text can be foretold.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
    put(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    fs::create_directories(home_ / "Fetched");
    // This must come before the first export, while `last_` is still empty. The expected text has
    // quotes inside it because `call` gives answers and errors back as JSON.
    EXPECT_EQ(call("agent_ui_reveal_export", "{}"), R"("nothing exported yet")");

    struct Case {
        const char* args;
        const char* ending;
    };
    // The upper-case "NDJSON" and the unknown "xml" both end up as JSON. The "ndjson" case has to
    // stay last, since the check after the loop reads the file of the last export and expects no
    // content.
    const Case cases[] = {
        {R"({"format":"NDJSON","redact":false})", ".json"},
        {R"({"format":"xml","redact":true})", "-redacted.json"},
        {R"({"format":"ndjson","redact":false})", ".ndjson"},
    };
    for (const auto& c : cases) {
        auto answer = common::json::parse(call("agent_ui_export", c.args)).value();
        ASSERT_TRUE(answer.is_string()) << answer;
        fs::path file = answer.get<std::string>();
        EXPECT_EQ(file.parent_path(), home_ / "Fetched");
        EXPECT_TRUE(file.filename().string().ends_with(c.ending)) << file;
        EXPECT_EQ(file.filename().string().find(':'), std::string::npos);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(last_->path, file);
    }
    EXPECT_EQ(contents(*last_->path), "");  // the log is empty, and NDJSON has no header
    EXPECT_EQ(
        call("agent_ui_export", R"({"format":"json"})"),
        R"("invalid args `redact` for command `agent_ui_export`: command agent_ui_export missing required key redact")");

    auto revealed = call("agent_ui_reveal_export", "{}");
    EXPECT_TRUE(revealed.starts_with("\"Could not connect")) << revealed;
}

TEST_F(AgentWindowCommands, TheStateAnswersEveryMemberInOrder) {
    auto state = common::json::parse(call("agent_ui_state", "{}")).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    // Comparing whole vectors checks the order as well as the names, so a member that is added,
    // dropped or moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "recording", "tolvo", "sessions", "allowed", "log", "stats",
                                              "shim", "clients", "language"}));
    auto shim = shim_path().value();
    EXPECT_EQ(state["shim"]["path"], shim.string());
    // The shim may or may not be there where the tests run, so the answer is held against the disk
    // and not against a fixed value.
    EXPECT_EQ(state["shim"]["exists"], fs::exists(shim));
    EXPECT_EQ(state["clients"], clients::overview(shim));
    EXPECT_EQ(state["language"], "en");
}

TEST_F(AgentWindowCommands, OnlyLinkClientsHaveAnInstallLink) {
    for (const char* id : {"goose", "claude-desktop", "codex", "claude-code", "gemini", "nobody"}) {
        // The refusal repeats the id, so every round of the loop checks a text of its own.
        EXPECT_EQ(call("agent_ui_open_client_link", (std::string(R"({"id":")") + id + "\"}").c_str()),
                  std::string("\"") + id + " has no install link\"");
    }
}

}  // namespace
}  // namespace agent
