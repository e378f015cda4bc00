// Writing the three configuration files in a fixture home: the entry goes in, everything else stays, the copy
// holds the file as it was, and a file that cannot be changed faithfully is left exactly as it was.
#include "agent/writer.h"

#include "agent/clients.h"
#include "temp_folder.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace agent::clients {
namespace {

namespace fs = std::filesystem;
using testing_support::contents;
using testing_support::put;
using testing_support::snapshot;

// Permission bits alone, without the file type. A file that cannot be examined gives 0, so a
// comparison with 0600 fails for a missing file too.
mode_t mode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Writer : public ::testing::Test {
protected:
    // Points the home at the fixture's folder and clears the two variables that would move the
    // Goose and Codex files elsewhere, so the developer's own configuration is not touched. It
    // runs before each test, which also undoes the environment changes an earlier test in the same
    // process made.
    void SetUp() override {
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("CODEX_HOME");
    }

    // Declared before `home_`, which is initialised from it; members are initialised in
    // declaration order, and the paths below build on `home_` in turn.
    testing_support::TempFolder temp_{"tolvo-writer"};
    fs::path home_ = temp_.path();
    fs::path bridge_ = "/opt/tolvo/bin/tolvo-mcp";
    fs::path claude_ = home_ / ".config/Claude/claude_desktop_config.json";
    fs::path goose_ = home_ / ".config/goose/config.yaml";
    fs::path codex_ = home_ / ".codex/config.toml";
};

// Neither `.config` nor `Claude` exists in the new home, so the write has to create both folders
// before it can place the file.
TEST_F(Writer, ClaudeDesktopWithoutAFileGetsTheFolderAndOnlyTheEntry) {
    auto written = install("claude-desktop", bridge_);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, claude_);
    EXPECT_EQ(contents(claude_),
              "{\n  \"mcpServers\": {\n    \"tolvo-desktop\": {\n      \"command\": \"/opt/tolvo/bin/tolvo-mcp\",\n"
              "      \"args\": []\n    }\n  }\n}\n");
    // With no previous file there is nothing to copy. The single entry in the folder also shows
    // that no temporary file remained.
    EXPECT_FALSE(fs::exists(claude_.string() + ".before-tolvo"));
    EXPECT_EQ(snapshot(claude_.parent_path()).size(), 1u);
}

// The existing entry sits between `b` and `a` and must stay there, which needs an object type that
// keeps insertion order. Its `env` is gone afterwards because the entry is replaced whole, not
// merged.
TEST_F(Writer, ClaudeDesktopKeepsOtherKeysInOrderAndTwiceGivesTheSameFile) {
    put(claude_, R"({"zeta":1,"mcpServers":{"b":{"command":"/b"},"tolvo-desktop":{"command":"/old","env":{"K":"v"}},)"
                 R"("a":{"command":"/a"}},"alpha":[1.5,null]})");
    ASSERT_TRUE(install("claude-desktop", bridge_));
    std::string once = contents(claude_);
    EXPECT_EQ(once,
              "{\n  \"zeta\": 1,\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"/b\"\n    },\n"
              "    \"tolvo-desktop\": {\n      \"command\": \"/opt/tolvo/bin/tolvo-mcp\",\n      \"args\": []\n    },\n"
              "    \"a\": {\n      \"command\": \"/a\"\n    }\n  },\n  \"alpha\": [\n    1.5,\n    null\n  ]\n}\n");
    ASSERT_TRUE(install("claude-desktop", bridge_));
    EXPECT_EQ(contents(claude_), once);
    // The second run copies the file it found, which was the first run's result, over the earlier
    // copy. The text from before the first install is then no longer kept anywhere.
    EXPECT_EQ(contents(claude_.string() + ".before-tolvo"), once);
}

// Blanks count as an empty object for the new text, but the file does exist, so it is still copied
// byte for byte.
TEST_F(Writer, ClaudeDesktopBlanksAreAnEmptyObject) {
    put(claude_, " \n\t\r\n");
    ASSERT_TRUE(install("claude-desktop", bridge_));
    EXPECT_EQ(contents(claude_.string() + ".before-tolvo"), " \n\t\r\n");
    EXPECT_TRUE(contents(claude_).starts_with("{\n  \"mcpServers\": {\n    \"tolvo-desktop\""));
}

// Each case must fail before anything is written. The installers read, parse and build the new
// text first and call `backup_and_write` last, so an error on the way leaves neither a copy nor a
// temporary file.
TEST_F(Writer, AFileThatCannotBeChangedFaithfullyIsLeftAsItWas) {
    struct Case {
        const char* id;
        fs::path file;
        const char* text;
        std::string error;
    };
    // In the duplicate field case, column 10 is the closing quote of the second `"a"` in
    // `{"a":1,"a":2}`. A Goose file holding just a comment is refused, although a missing one is
    // accepted.
    const Case cases[] = {
        {"claude-desktop", claude_, R"({"mcpServers":[1]})",
         "\"mcpServers\" in " + claude_.string() + " is not an object"},
        {"claude-desktop", claude_, "[1]", claude_.string() + " is not a JSON object"},
        {"claude-desktop", claude_, R"({"a":1,"a":2})", claude_.string() + ": duplicate field `a` at line 1 column 10"},
        {"codex", codex_, "mcp_servers = { a = { command = \"/a\" } }\n",
         "\"mcp_servers\" in Codex's config.toml is not a table"},
        {"goose", goose_, "extensions: [a, b]\n", "\"extensions\" in Goose's config.yaml is not a mapping"},
        {"goose", goose_, "- a\n- b\n", "Goose's config.yaml is not a mapping"},
        {"goose", goose_, "# only a comment\n", "Goose's config.yaml is not a mapping"},
        {"goose", goose_, "a: [1\n", goose_.string() + ": "},
        {"goose", goose_, "a: 1\n---\nb: 2\n", goose_.string() + ": more than one YAML document"},
        {"goose", goose_, "a: \xff\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        put(c.file, c.text);
        // Taken after the case's file is in place, so comparing the whole home later catches both
        // a changed file and an extra one beside it.
        auto before = snapshot(home_);
        auto written = install(c.id, bridge_);
        ASSERT_FALSE(written) << c.text;
        // Compares the beginning because the unclosed `[1` case lists only the path and colon,
        // leaving the parser's own wording open.
        EXPECT_TRUE(written.error().starts_with(c.error)) << c.text << " -> " << written.error();
        EXPECT_EQ(snapshot(home_), before) << c.text;
        // Removed so that the next case, which may concern another client, starts without this
        // file in the home.
        fs::remove(c.file);
    }
}

// The `command` line is replaced where it stands and `args` is inserted right after it. The
// comment that follows belongs to neither and must survive, as must the table after it.
TEST_F(Writer, CodexChangesOnlyItsLinesAndKeepsTheMode) {
    const std::string old =
        "# my settings\nmodel = \"o3\"\n\n[mcp_servers.tolvo-desktop]\ncommand = \"/old\"\n"
        "# keep me\n[mcp_servers.other]\ncommand = \"/x\"\n";
    put(codex_, old);
    // 0600 differs from the 0666 that `backup_and_write` starts from for a new file, so the mode
    // checks below fail if the old mode is not carried over.
    fs::permissions(codex_, fs::perms::owner_read | fs::perms::owner_write);
    auto written = install("codex", bridge_);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(contents(codex_),
              "# my settings\nmodel = \"o3\"\n\n[mcp_servers.tolvo-desktop]\ncommand = \"/opt/tolvo/bin/tolvo-mcp\"\n"
              "args = []\n# keep me\n[mcp_servers.other]\ncommand = \"/x\"\n");
    EXPECT_EQ(mode_of(codex_), 0600u);
    EXPECT_EQ(contents(codex_.string() + ".before-tolvo"), old);
    EXPECT_EQ(mode_of(codex_.string() + ".before-tolvo"), 0600u);
    EXPECT_FALSE(fs::exists(codex_.string() + ".tolvo-tmp"));
}

// CODEX_HOME stands for the `.codex` folder itself, so `config.toml` lies directly in it. The
// folder does not exist yet and is created by the write.
TEST_F(Writer, CodexHomeNamesTheFolder) {
    setenv("CODEX_HOME", (home_ / "elsewhere").c_str(), 1);
    auto written = install("codex", bridge_);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, home_ / "elsewhere/config.toml");
}

// The quoted `"0755"` and `'true'` must keep their quotes, or a YAML reader could take them for a
// number and a boolean. The old entry, which had just `cmd`, gets all ten keys and keeps its place
// between `developer` and `memory`.
TEST_F(Writer, GooseGetsTheTenKeyEntryAndKeepsEverythingElse) {
    const std::string old =
        "# Goose\nGOOSE_PROVIDER: openai\nmode: \"0755\"\nflag: 'true'\nextensions:\n  developer:\n    enabled: true\n"
        "    type: builtin\n  tolvo-desktop:\n    cmd: /old\n  memory:\n    enabled: false\n";
    put(goose_, old);
    auto written = install("goose", bridge_);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(contents(goose_),
              "GOOSE_PROVIDER: openai\nmode: \"0755\"\nflag: 'true'\nextensions:\n  developer:\n    enabled: true\n"
              "    type: builtin\n  tolvo-desktop:\n    enabled: true\n    type: stdio\n    name: tolvo-desktop\n"
              "    display_name: Tolvo Desktop\n    description: \"Tolvo's databases and apps on this computer. Tolvo "
              "asks before it lets Goose in.\"\n    cmd: \"/opt/tolvo/bin/tolvo-mcp\"\n    args: []\n    envs: {}\n"
              "    env_keys: []\n    timeout: 300\n  memory:\n    enabled: false\n");
    // The leading `# Goose` comment is absent from the rewritten file above, so this copy is where
    // it can still be found.
    EXPECT_EQ(contents(home_ / ".config/goose/config.yaml.before-tolvo"), old);
    EXPECT_FALSE(fs::exists(home_ / ".config/goose/config.yaml.tmp"));
}

// XDG_CONFIG_HOME replaces `.config` under the home. Without an earlier file, the `extensions`
// mapping is created along with the entry.
TEST_F(Writer, GooseOnAFreshHomeAndUnderXdgConfigHome) {
    setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    auto written = install("goose", bridge_);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, home_ / "xdg/goose/config.yaml");
    EXPECT_EQ(contents(*written),
              "extensions:\n  tolvo-desktop:\n    enabled: true\n    type: stdio\n    name: tolvo-desktop\n"
              "    display_name: Tolvo Desktop\n    description: \"Tolvo's databases and apps on this computer. Tolvo "
              "asks before it lets Goose in.\"\n    cmd: \"/opt/tolvo/bin/tolvo-mcp\"\n    args: []\n    envs: {}\n"
              "    env_keys: []\n    timeout: 300\n");
    // One entry in the folder means that neither a copy nor `config.yaml.tmp` was left behind.
    EXPECT_EQ(snapshot(home_ / "xdg/goose").size(), 1u);
}

TEST_F(Writer, ALinkedConfigurationStaysALinkAndTheCopiesKeepItsMode) {
    fs::path dotfiles = home_ / "dotfiles/claude.json";
    put(dotfiles, R"({"mcpServers":{},"env":{"KEY":"secret"}})");
    fs::permissions(dotfiles, fs::perms::owner_read | fs::perms::owner_write);
    // Creating a symbolic link does not create its parent folders, so they have to exist first.
    fs::create_directories(claude_.parent_path());
    // The relative target goes up from `.config/Claude` to the home. It would lead elsewhere if it
    // were resolved against the test's working directory.
    fs::create_symlink("../../dotfiles/claude.json", claude_);
    ASSERT_TRUE(install("claude-desktop", bridge_));
    // A rename onto the link's own path would have turned it into a regular file; writing to the
    // resolved target keeps the link and its text as they were.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(claude_)));
    EXPECT_EQ(fs::read_symlink(claude_), "../../dotfiles/claude.json");
    EXPECT_TRUE(contents(dotfiles).find("/opt/tolvo/bin/tolvo-mcp") != std::string::npos);
    EXPECT_EQ(mode_of(dotfiles), 0600u);
    // The copy lies beside the link, not in `dotfiles`, and holds the same key as the original,
    // which is why its mode is checked next.
    EXPECT_EQ(contents(claude_.string() + ".before-tolvo"), R"({"mcpServers":{},"env":{"KEY":"secret"}})");
    EXPECT_EQ(mode_of(claude_.string() + ".before-tolvo"), 0600u);
    EXPECT_EQ(snapshot(home_ / "dotfiles").size(), 1u);  // no temporary left beside the target
}

// Ids are compared whole, so the empty string and `../goose` are refused like any other unknown
// name.
TEST_F(Writer, OnlyTheThreeConfigClientsAndOnlyUtf8Paths) {
    for (const char* id : {"cursor", "vscode", "claude-code", "gemini", "", "../goose"}) {
        auto written = install(id, bridge_);
        ASSERT_FALSE(written) << id;
        EXPECT_EQ(written.error(), std::string(id) + " is not set up through a config file");
    }
    // The byte 0xE9 followed by `s` is not valid UTF-8. The message shows U+FFFD, the bytes EF BF
    // BD, in its place so that the error text itself stays valid.
    auto odd = install("goose", fs::path("/opt/t\xe9st/tolvo-mcp"));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(),
              "the path of tolvo-mcp is not UTF-8 text, so no client can be given it: /opt/t\xef\xbf\xbdst/tolvo-mcp");
    // Both checks come before any client's file is opened, so not even a folder was created.
    EXPECT_TRUE(snapshot(home_).empty());
}

// SetUp has already cleared XDG_CONFIG_HOME and CODEX_HOME, so with HOME gone no variable is left
// to name a folder. Each installer must report that rather than use an empty path.
TEST_F(Writer, WithoutHomeThereIsNoFolder) {
    unsetenv("HOME");
    EXPECT_EQ(install("claude-desktop", bridge_).error(), "no config folder");
    EXPECT_EQ(install("codex", bridge_).error(), "no home folder");
    EXPECT_EQ(install("goose", bridge_).error(), "no home folder");
}

}  // namespace
}  // namespace agent::clients
