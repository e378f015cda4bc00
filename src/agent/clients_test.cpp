// The client table as the Connect section sees it: command lines a shell reads as one path, links that decode to
// the bridge program, and an overview that reads each client's own file.
#include "agent/clients.h"

#include "agent/writer.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/percent.h"
#include "temp_folder.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace agent::clients {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using testing_support::put;

// Each pair holds the input and the expected word. The letters ø and é show that non-ASCII text
// alone does not cause quoting, while U+00A0 and U+3000 do because they count as white space.
TEST(ShellQuote, OnlyWhatAShellWouldChangeIsQuoted) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/usr/lib/tolvo/bin/tolvo-mcp", "/usr/lib/tolvo/bin/tolvo-mcp"},
        {"/opt/Tølvo-é/tolvo-mcp", "/opt/Tølvo-é/tolvo-mcp"},
        {"/opt/My Apps/tolvo-mcp", "'/opt/My Apps/tolvo-mcp'"},
        {"/opt/it's/tolvo-mcp", "'/opt/it'\\''s/tolvo-mcp'"},
        {"/opt/a$HOME", "'/opt/a$HOME'"},
        {"/opt/a`id`", "'/opt/a`id`'"},
        {"/opt/a;b|c&d", "'/opt/a;b|c&d'"},
        {"~/bin/tolvo-mcp", "'~/bin/tolvo-mcp'"},
        {"/opt/#x", "'/opt/#x'"},
        {"/opt/{a,b}/tolvo-mcp", "'/opt/{a,b}/tolvo-mcp'"},
        {"/opt/[ab]/tolvo-mcp", "'/opt/[ab]/tolvo-mcp'"},
        {"/opt/a]b}", "'/opt/a]b}'"},
        {"/opt/a\u00a0b", "'/opt/a\u00a0b'"},
        {"/opt/a\u3000b", "'/opt/a\u3000b'"},
        {"/opt/a\tb", "'/opt/a\tb'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

TEST(ClientLinks, DecodeToTheBridgeProgram) {
    fs::path bridge = "/opt/My Apps/bin/tolvo-mcp";
    auto cursor = link("cursor", bridge);
    ASSERT_TRUE(cursor);
    const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=tolvo-desktop&config=";
    ASSERT_TRUE(cursor->starts_with(prefix)) << *cursor;
    std::string config = cursor->substr(prefix.size());
    // Only letters, digits and percent signs may remain, which proves that the +, / and = of
    // base64 were escaped too.
    EXPECT_EQ(config.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
              std::string::npos);
    // Undoes the steps of link() in reverse: percent-encoding was applied last, so it comes off
    // first.
    auto decoded = common::base64::decode(common::percent_decode(config));
    ASSERT_TRUE(decoded);
    // Compared as text, so the order of the keys and the absence of blanks are part of what is
    // checked.
    EXPECT_EQ(*decoded, R"({"command":"/opt/My Apps/bin/tolvo-mcp","args":[]})");

    // The first 45 characters run through "&config=", and "ey" is how base64 begins for any text
    // starting with {", so this checks the prefix and that JSON follows.
    EXPECT_EQ(link("lmstudio", bridge)->substr(0, 47), "lmstudio://add_mcp?name=tolvo-desktop&config=ey");
    auto vscode = link("vscode", bridge);
    ASSERT_TRUE(vscode);
    // 19 is the length of "vscode:mcp/install?", checked on the next line; the rest must decode
    // straight to the JSON, without base64.
    EXPECT_EQ(common::percent_decode(vscode->substr(19)), vscode_json(bridge));
    EXPECT_EQ(vscode->substr(0, 19), "vscode:mcp/install?");
    // Known clients without an install link and an unknown id get the same empty result.
    for (const char* id : {"goose", "claude-desktop", "codex", "claude-code", "gemini", "nobody"}) {
        EXPECT_FALSE(link(id, bridge)) << id;
    }
}

// Points every client location into a temporary folder. GoogleTest builds a new fixture object for
// each test, so files put there by one test are not seen by the next.
class Overview : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.c_str(), 1);
        // Both variables take precedence over HOME, so values inherited from the environment would
        // lead the lookups out of the temporary folder.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("CODEX_HOME");
    }
    // Runs overview() anew on each call, so a test can change a file or a variable between two
    // calls and see the effect. An id that is not listed gives null.
    Value entry(const char* id) {
        for (const auto& e : overview(bridge_)) {
            if (e["id"] == id) return e;
        }
        return nullptr;
    }

    testing_support::TempFolder temp_{"tolvo-overview"};
    // Must stay below temp_: members are initialised in declaration order, and this one takes its
    // path from that folder.
    fs::path home_ = temp_.path();
    // The apostrophe and the blank make every command line go through quoting.
    fs::path bridge_ = "/opt/it's here/bin/tolvo-mcp";
};

TEST_F(Overview, WithoutFilesEveryClientIsListedAndNoneConfigured) {
    auto list = overview(bridge_);
    const std::string q = R"('/opt/it'\''s here/bin/tolvo-mcp')";
    const std::string vscode =
        R"('{"name":"tolvo-desktop","type":"stdio","command":"/opt/it'\''s here/bin/tolvo-mcp","args":[]}')";
    Value expected = common::json::parse(R"([
        {"id":"goose","name":"Goose","action":"config","configured":false,"otherCommand":null},
        {"id":"claude-desktop","name":"Claude Desktop","action":"config","configured":false,"otherCommand":null},
        {"id":"cursor","name":"Cursor","action":"link","configured":false,"otherCommand":null},
        {"id":"vscode","name":"VS Code","action":"link","command":"","configured":false,"otherCommand":null},
        {"id":"lmstudio","name":"LM Studio","action":"link","configured":false,"otherCommand":null},
        {"id":"codex","name":"Codex","action":"config","command":"","configured":false,"otherCommand":null},
        {"id":"claude-code","name":"Claude Code","action":"command","command":""},
        {"id":"gemini","name":"Gemini CLI","action":"command","command":"","configured":false,"otherCommand":null}
    ])")
                         .value();
    // The indexes are positions in the client table: 3 is vscode, 5 codex, 6 claude-code and 7
    // gemini. Reordering the table means changing them here.
    expected[3]["command"] = "code --add-mcp " + vscode;
    expected[5]["command"] = "codex mcp add tolvo-desktop -- " + q;
    expected[6]["command"] = "claude mcp add --scope user tolvo-desktop -- " + q;
    expected[7]["command"] = "gemini mcp add --scope user tolvo-desktop " + q;
    EXPECT_EQ(list, expected) << list.dump(1);

    // With all three variables unset no client file can be located: the YAML client then reports
    // null, and a JSON client reports false.
    unsetenv("HOME");
    EXPECT_TRUE(entry("goose")["configured"].is_null());
    EXPECT_EQ(entry("cursor")["configured"], false);
}

TEST_F(Overview, ReadsEachClientsOwnFile) {
    put(home_ / ".cursor/mcp.json", R"({"mcpServers":{"tolvo-desktop":{"command":"/opt/it's here//bin/tolvo-mcp/"}}})");
    put(home_ / ".lmstudio/mcp.json", R"({"mcpServers":{"tolvo-desktop":{"command":"/usr/bin/other"}}})");
    put(home_ / ".config/Code/User/mcp.json",
        R"({"mcpServers":{"tolvo-desktop":{"command":"/opt/it's here/bin/tolvo-mcp"}}})");
    put(home_ / ".gemini/settings.json", R"({"mcpServers":{"tolvo-desktop":{"command":7}}})");
    // The comma after the inner object makes the whole text invalid, so even the complete entry
    // before it must not be reported.
    put(home_ / ".config/Claude/claude_desktop_config.json", R"({"mcpServers":{"tolvo-desktop":{"command":"/x"}},)");
    put(home_ / ".codex/config.toml", "[mcp_servers.tolvo-desktop]\ncommand = \"/opt/it's here/bin/tolvo-mcp\"\n");
    put(home_ / ".config/goose/config.yaml", "extensions:\n  tolvo-desktop: !tagged\n    cmd: !custom /elsewhere\n");
    // A boolean is the expected "configured" value, with "otherCommand" null. A string is the
    // expected "otherCommand", which implies that "configured" is false.
    const std::pair<const char*, Value> expected[] = {
        {"cursor", true},  // a doubled and a trailing separator do not matter
        {"lmstudio", "/usr/bin/other"},
        {"vscode", false},          // VS Code's table is "servers"
        {"gemini", false},          // not a string
        {"claude-desktop", false},  // not JSON
        {"codex", true},
        {"goose", "/elsewhere"},  // tags are looked through
    };
    for (const auto& [id, want] : expected) {
        auto e = entry(id);
        if (want.is_boolean()) {
            EXPECT_EQ(e["configured"], want) << id;
            EXPECT_TRUE(e["otherCommand"].is_null()) << id;
        } else {
            EXPECT_EQ(e["configured"], false) << id;
            EXPECT_EQ(e["otherCommand"], want) << id;
        }
    }
}

TEST_F(Overview, ShowsConfiguredAfterEachAdd) {
    // These are the clients whose action is "config". The check before install() shows that the
    // change to true comes from the file it wrote.
    for (const char* id : {"goose", "claude-desktop", "codex"}) {
        EXPECT_EQ(entry(id)["configured"], false) << id;
        ASSERT_TRUE(install(id, bridge_)) << id;
        EXPECT_EQ(entry(id)["configured"], true) << id;
    }
}

TEST_F(Overview, APlainYamlScalarThatIsNotAStringIsNoCommand) {
    // Written without quotes, these are YAML nulls, booleans and numbers. A command read from one
    // of them would differ from the bridge path and show up in "otherCommand", so null there
    // proves that none was read.
    for (const char* cmd : {"null", "~", "true", "300", "0x1F", "-1.5e3", ".inf"}) {
        put(home_ / ".config/goose/config.yaml", std::string("extensions:\n  tolvo-desktop:\n    cmd: ") + cmd + "\n");
        EXPECT_TRUE(entry("goose")["otherCommand"].is_null()) << cmd;
    }
    // Quotes or the !!str tag make 300 a string, and 300x is not a number at all. None of these
    // names the bridge, so each must appear in "otherCommand".
    for (const char* cmd : {"'300'", "!!str 300", "/bin/x", "300x"}) {
        put(home_ / ".config/goose/config.yaml", std::string("extensions:\n  tolvo-desktop:\n    cmd: ") + cmd + "\n");
        EXPECT_TRUE(entry("goose")["otherCommand"].is_string()) << cmd;
    }
}

}  // namespace
}  // namespace agent::clients
