/*
 * Runs the path resolver in a scratch home folder, with the process environment as its input: the
 * fixture resets the variables before each test, and the tests then set single ones.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("paths-test-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        setenv("HOME", root_.c_str(), 1);
        // Values inherited from the session would win over the defaults under HOME that the tests
        // expect.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(PathsTest, FoldersFollowXdgAndAreCreatedPrivate) {
    platform::PathResolver paths("app.example");
    auto data = paths.app_data_dir();
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, root_ / ".local/share/app.example");
    struct stat st {};
    ASSERT_EQ(stat(data->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    setenv("XDG_CACHE_HOME", (root_ / "c").c_str(), 1);
    EXPECT_EQ(*paths.app_cache_dir(), root_ / "c/app.example");
    // A relative value is ignored, so the answer falls back to the folder under HOME.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(*paths.app_data_dir(), root_ / ".local/share/app.example");
}

TEST_F(PathsTest, UncreatableFolderIsTheResolversError) {
    // A regular file stands where the parent folder should be, so no folder can be made beneath
    // it.
    std::ofstream(root_ / "file") << "x";
    setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
    auto data = platform::PathResolver("app.example").app_data_dir();
    ASSERT_FALSE(data);
    EXPECT_NE(data.error().find("cannot create the application data folder"), std::string::npos) << data.error();
}

}  // namespace
