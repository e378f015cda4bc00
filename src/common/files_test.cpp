/*
 * Runs replace_file on real files in a temporary folder and inspects what is left on disk. The
 * cases cover the result's permission bits, a leftover at the temporary's name and a rename that
 * must fail. Contents are read back through read_file.
 */
#include "common/files.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {
namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
protected:
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Must stay declared before dir_, which is bound to its path as the members are initialised in
    // order.
    testing_support::TempFolder temp_{"tolvo-files"};
    const fs::path& dir_ = temp_.path();
};

TEST_F(ReplaceFile, KeepsTheOldModeWithinTheAllowedOneAndGivesANewFileTheAllowedOne) {
    struct Case {
        mode_t before;  // 0: no file yet
        mode_t allowed;
        mode_t after;
    };
    // An existing file ends with before & allowed: 0755 & 0666 gives 0644, dropping the execute
    // bits.
    const Case cases[] = {{0, 0600, 0600},    {0, 0640, 0640},    {0644, 0666, 0644},
                          {0600, 0666, 0600}, {0644, 0600, 0600}, {0755, 0666, 0644}};
    // With no umask, a new file gets exactly the allowed bits.
    mode_t old_mask = ::umask(0);
    for (const auto& c : cases) {
        auto file = dir_ / "f";
        fs::remove(file);
        if (c.before) {
            ASSERT_TRUE(common::replace_file(file, "old", 0777));
            ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        }
        ASSERT_TRUE(common::replace_file(file, "new", c.allowed));
        EXPECT_EQ(mode_of(file), c.after) << std::oct << c.before << " " << c.allowed;
        EXPECT_EQ(*common::read_file(file), "new");
    }
    ::umask(old_mask);
}

TEST_F(ReplaceFile, AStaleTemporaryIsRemovedNotWrittenThrough) {
    auto victim = dir_ / "victim";
    ASSERT_TRUE(common::replace_file(victim, "untouched", 0666));
    // Writing through this link would overwrite victim.
    fs::create_symlink(victim, dir_ / "f.tmp");
    ASSERT_TRUE(common::replace_file(dir_ / "f", "whole", 0666));
    EXPECT_EQ(*common::read_file(dir_ / "f"), "whole");
    EXPECT_EQ(*common::read_file(victim), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "f.tmp")));
}

TEST_F(ReplaceFile, AFailedRenameLeavesNoTemporary) {
    // A file cannot be renamed over a folder, so this fails only after the temporary was written.
    fs::create_directories(dir_ / "f" / "inside");
    auto failed = common::replace_file(dir_ / "f", "x", 0666);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, common::ReplaceFailure::renaming);
    EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
    EXPECT_EQ(common::read_file(dir_ / "missing").error().value(), ENOENT);
}

}  // namespace
