/*
 * Tests the parts of the launch that can be checked without starting the desktop program: which
 * file is chosen, which folder is searched and how the child's environment is put together. The
 * file choice runs in a temporary folder, and the environment is tested on plain lists and text,
 * so no systemd session is needed.
 */
#include "bridge/launch.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace bridge {
namespace {
namespace fs = std::filesystem;

class FindSibling : public ::testing::Test {
protected:
    testing_support::TempFolder temp_{"tolvo-mcp-test"};
    const std::filesystem::path& root_ = temp_.path();

    void file(const char* name) { std::ofstream(root_ / name) << "#!/bin/sh\n"; }
};

// The folder changes step by step, and "Tolvo" stays in it throughout. Each later result therefore
// shows an earlier name winning over one that would also do.
TEST_F(FindSibling, TheFirstRegularFileOfTheNamesInOrder) {
    EXPECT_EQ(find_sibling(root_).error(),
              "Tolvo Desktop is not running and was not found next to tolvo-mcp in " + root_.native());
    file("Tolvo");
    EXPECT_EQ(*find_sibling(root_), root_ / "Tolvo");
    fs::create_directory(root_ / "tolvo-desktop");  // a folder is skipped
    file("tolvo");
    EXPECT_EQ(*find_sibling(root_), root_ / "tolvo");
    fs::remove(root_ / "tolvo-desktop");
    fs::create_symlink(root_ / "Tolvo", root_ / "tolvo-desktop");  // a link to a file counts
    EXPECT_EQ(*find_sibling(root_), root_ / "tolvo-desktop");
}

TEST(ExecutableFolder, IsTheFolderOfTheRunningProgram) {
    char path[4096];
    // readlink adds no NUL, so the string below is built with the length n.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    auto folder = executable_folder();
    ASSERT_TRUE(folder) << folder.error();
    // canonical resolves links just as executable_folder does, so both sides name the same real
    // folder.
    EXPECT_EQ(*folder, fs::canonical(std::string(path, n)).parent_path());
}

TEST(ChildEnvironment, DisplayVariablesFromTheSessionOnlyWhenNoDisplayIsNamed) {
    // PATH and SECRET are in the text to show that only the display variables are taken over.
    const std::string session =
        "DISPLAY=:1\nWAYLAND_DISPLAY=wayland-0\nXAUTHORITY=/run/user/1000/.Xauth\nXDG_RUNTIME_DIR=/run/user/1000\n"
        "PATH=/session/bin\nSECRET=x\n";
    struct Case {
        std::vector<std::string> own;
        std::string session;
        std::vector<std::string> expected;
    };
    // The lists are compared in order: the entries of own that remain come first, then the added
    // ones in the order of the session's lines.
    const Case cases[] = {
        {{"HOME=/h", "DISPLAY=:0"}, session, {"HOME=/h", "DISPLAY=:0"}},
        {{"HOME=/h", "WAYLAND_DISPLAY=w"}, session, {"HOME=/h", "WAYLAND_DISPLAY=w"}},
        {{"HOME=/h", "PATH=/bin"},
         session,
         {"HOME=/h", "PATH=/bin", "DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/run/user/1000/.Xauth",
          "XDG_RUNTIME_DIR=/run/user/1000"}},
        // An empty display counts as none and is replaced; a runtime folder of our own stays.
        {{"DISPLAY=", "XDG_RUNTIME_DIR=/mine"},
         "XDG_RUNTIME_DIR=/run/user/1000\nDISPLAY=:1\n",
         {"XDG_RUNTIME_DIR=/mine", "DISPLAY=:1"}},
        // Values that systemctl quoted, empty values and lines without "=" are passed over.
        {{"HOME=/h"},
         "DISPLAY=$':1\\n'\nXAUTHORITY=\nWAYLAND_DISPLAY\nXDG_RUNTIME_DIR=/r",
         {"HOME=/h", "XDG_RUNTIME_DIR=/r"}},
        {{"HOME=/h"}, "", {"HOME=/h"}},
    };
    for (const Case& c : cases) EXPECT_EQ(child_environment(c.own, c.session), c.expected) << c.session;
}

}  // namespace
}  // namespace bridge
