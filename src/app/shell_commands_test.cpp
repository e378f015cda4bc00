/*
 * Calls the shell's commands by name with JSON arguments and compares both the JSON reply and the
 * captured log. The capture is set to one log target per test, and its whole text is compared, so
 * an extra or missing line fails the test.
 */
#include "app/shell_commands.h"

#include "command_test.h"
#include "log_capture.h"
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
namespace fs = std::filesystem;
using testing_support::Answer;
using testing_support::json_invoke;
using testing_support::LogCapture;
using testing_support::recorder;

// Registers only the shell's commands. Each test starts with the language loaded from a folder
// that is not there, so a choice made by an earlier test does not carry over.
class Commands : public testing_support::CommandTest {
protected:
    Commands() : CommandTest(app::shell_commands()) {}
    void SetUp() override {
        CommandTest::SetUp();
        locale::load(home_ / "nothing-here");
    }
};

TEST_F(Commands, ShellLogLevels) {
    LogCapture log({"tolvo"});
    // The braces and %s must come out unchanged, which holds because the message is an argument
    // and not the format.
    EXPECT_EQ(call("shell_log", R"({"level":"warn","message":"w {} %s"})"), "null");
    // Levels match by exact case, so "WARN" falls back to info, as the empty level does below.
    EXPECT_EQ(call("shell_log", R"({"level":"WARN","message":"capital"})"), "null");
    EXPECT_EQ(call("shell_log", R"({"level":"error","message":"e"})"), "null");
    EXPECT_EQ(call("shell_log", R"({"level":"","message":"i"})"), "null");
    // The missing argument ends the command before it logs, so five calls leave four lines.
    EXPECT_EQ(call("shell_log", R"({"level":"error"})"),
              R"("invalid args `message` for command `shell_log`: command shell_log missing required key message")");
    EXPECT_EQ(log.text(), "[tolvo] [warning] w {} %s\n[tolvo] [info] capital\n[tolvo] [error] e\n[tolvo] [info] i\n");
}

TEST_F(Commands, BootCheckSupportedOnlyForAnExactTrue) {
    LogCapture log({"tolvo_desktop_lib"});
    EXPECT_EQ(call("report_boot_check", R"({"result":{"ed25519":{"supported":true},"x":1}})"), "null");
    // The string "true" is not a boolean and counts as unsupported.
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
    // The region is dropped: de-CH is stored as de.
    EXPECT_EQ(call("ui_language", R"({"language":"de-CH"})"), "null");
    auto file = *app_.path().app_data_dir() / "ui-language";
    std::ifstream in(file);
    std::string stored;
    in >> stored;
    EXPECT_EQ(stored, "de");
    // With the file gone, a second write of the same language would show by bringing it back.
    fs::remove(file);
    EXPECT_EQ(call("ui_language", R"({"language":"de"})"), "null");
    EXPECT_FALSE(fs::exists(file));
    // An unknown tag becomes en, which differs from de, so this call is a change and logs the
    // second line.
    EXPECT_EQ(call("ui_language", R"({"language":"klingon"})"), "null");
    EXPECT_EQ(locale::tolvo_language(), locale::Language::en);
    EXPECT_EQ(log.text(), "[tolvo_desktop_lib] [info] UI language: de\n[tolvo_desktop_lib] [info] UI language: en\n");
}

}  // namespace
