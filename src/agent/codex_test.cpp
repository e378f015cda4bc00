// The Codex splice: only the lines that define mcp_servers.tolvo-desktop change, whatever shape they had, and a
// file it cannot change faithfully is refused.
#include "agent/codex.h"

#include <gtest/gtest.h>

namespace agent::codex {
namespace {

// Holds no quote, backslash or control character, so basic_string just wraps it in quotes and the
// expected text below can carry it unescaped.
const std::string bridge = "/opt/tolvo/bin/tolvo-mcp";
// The section as with_entry builds it when the text has no CRLF. The CRLF case can't use this
// constant and writes its own three lines with "\r\n".
const std::string section = "[mcp_servers.tolvo-desktop]\ncommand = \"/opt/tolvo/bin/tolvo-mcp\"\nargs = []\n";

// Checks the whole output byte for byte, so a moved comment, a lost blank line or a changed line
// end fails as well as a wrong entry.
TEST(CodexSplice, ReplacesOnlyTheEntrysLines) {
    struct Case {
        const char* what;
        std::string before, after;
    };
    const Case cases[] = {
        {"an empty file gains the section alone", "", section},
        {"a commented file keeps its comments, the section after one blank line",
         "# Codex settings\nmodel = \"o3\"  # the default\n",
         "# Codex settings\nmodel = \"o3\"  # the default\n\n" + section},
        {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n" + section},
        {"an old section is replaced in place, its trailing comment and the next section stay",
         "[mcp_servers.tolvo-desktop]\ncommand = \"/old\"\nenv = { KEY = \"secret\" }\n# next\n\n[other]\nx = 1\n",
         section + "# next\n\n[other]\nx = 1\n"},
        {"its sub-tables go with it, wherever they stand",
         "[mcp_servers.tolvo-desktop.env]\nKEY = \"v\"\n\n[mcp_servers.tolvo-desktop]\ncommand = \"/old\"\n[a]\n"
         "b = 1\n[mcp_servers.tolvo-desktop.more]\nc = 2\n",
         "\n" + section + "[a]\nb = 1\n"},
        {"dotted keys under [mcp_servers] go, the other server's lines stay, the section is appended",
         "[mcp_servers]\ntolvo-desktop.command = \"/old\"\nother.command = \"/x\"\ntolvo-desktop.args = [\n  "
         "\"-v\",\n]\n",
         "[mcp_servers]\nother.command = \"/x\"\n\n" + section},
        {"an inline table beside another server's",
         "[mcp_servers]\ntolvo-desktop = { command = \"/old\" }\nother = { command = \"/x\" }\n",
         "[mcp_servers]\nother = { command = \"/x\" }\n\n" + section},
        {"root-level dotted keys", "mcp_servers.tolvo-desktop.command = \"/old\"\nmodel = \"o3\"\n",
         "model = \"o3\"\n\n" + section},
        {"a multi-line string that holds a header-like line is not a header",
         "[mcp_servers.other]\ndescription = \"\"\"\n[mcp_servers.tolvo-desktop]\ncommand = 1\n\"\"\"\n",
         "[mcp_servers.other]\ndescription = \"\"\"\n[mcp_servers.tolvo-desktop]\ncommand = 1\n\"\"\"\n\n" + section},
        {"CRLF lines stay CRLF, and so do the new ones",
         "model = \"o3\"\r\n[mcp_servers.tolvo-desktop]\r\ncommand = \"/old\"\r\n[b]\r\n",
         "model = \"o3\"\r\n[mcp_servers.tolvo-desktop]\r\ncommand = \"/opt/tolvo/bin/tolvo-mcp\"\r\nargs = "
         "[]\r\n[b]\r\n"},
        {"an array of tables under the name is replaced too",
         "[[mcp_servers.tolvo-desktop]]\ncommand = \"/a\"\n[[mcp_servers.tolvo-desktop]]\ncommand = \"/b\"\n", section},
    };
    for (const auto& c : cases) {
        auto out = with_entry(c.before, bridge, "config.toml");
        // A failed result has no text to dereference, so this has to be an ASSERT. It also ends
        // the test, and later cases don't run.
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        EXPECT_EQ(*out, c.after) << c.what;
        EXPECT_EQ(registered_command(*out), bridge) << c.what;
    }
}

// The first three texts are valid TOML whose mcp_servers is an inline table, an integer or an
// array of tables. The last two fail in the parser, so their error starts with the path that was
// passed in.
TEST(CodexSplice, RefusesWhatItCannotChangeFaithfully) {
    const std::pair<const char*, const char*> cases[] = {
        {"mcp_servers = { other = { command = \"/x\" } }\n", "\"mcp_servers\" in Codex's config.toml is not a table"},
        {"mcp_servers = 5\n", "\"mcp_servers\" in Codex's config.toml is not a table"},
        {"[[mcp_servers]]\nname = \"x\"\n", "\"mcp_servers\" in Codex's config.toml is not a table"},
        {"model = \n", "config.toml: "},
        {"a = 1\na = 2\n", "config.toml: "},
    };
    for (const auto& [text, error] : cases) {
        auto out = with_entry(text, bridge, "config.toml");
        ASSERT_FALSE(out) << text;
        // Compares the beginning alone, because what follows "config.toml: " is toml++'s own
        // wording and position.
        EXPECT_TRUE(out.error().starts_with(error)) << text << " -> " << out.error();
    }
}

TEST(CodexSplice, ThePathIsABasicStringThatReadsBackExactly) {
    std::string odd = "/opt/a \"q\" \\ \t\x01\x7f/ünï/tolvo-mcp";
    auto out = with_entry("", odd, "config.toml");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(registered_command(*out), odd);
    EXPECT_NE(out->find(R"(command = "/opt/a \"q\" \\ \t\u0001\u007F/ünï/tolvo-mcp")"), std::string::npos) << *out;
}

}  // namespace
}  // namespace agent::codex
