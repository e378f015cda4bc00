// command_test.h — a fixture that runs one command group's rows in an App made directly, with HOME in a fresh
// temporary folder (no XDG data folder, English locale), so commands that write keep to it. For test executables.
#pragma once

#include "ipc/dispatch.h"
#include "ipc_calls.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace testing_support {

class CommandTest : public ::testing::Test {
protected:
    explicit CommandTest(std::span<const ipc::Command> table) : table_(table) {}

    void SetUp() override {
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        setenv("LANGUAGE", "en_US", 1);
    }

    // Runs a command and waits for its one answer; the answer's body.
    std::string call(const char* command, const char* args) {
        auto answer = std::make_shared<Answer>();
        EXPECT_TRUE(ipc::dispatch(table_, app_, json_invoke(command, args), recorder(answer)));
        EXPECT_TRUE(answer->wait());
        EXPECT_EQ(answer->count, 1);
        return answer->body;
    }

    TempFolder temp_{"tolvo-commands"};
    std::filesystem::path home_ = temp_.path();
    platform::App app_{app_context()};

private:
    std::span<const ipc::Command> table_;
};

}  // namespace testing_support
