// updater_install_test.cpp — installing an archive over an install folder: what a good archive leaves, and that
// every refused archive leaves the folder and everything beside it as it was.
#include "platform/updater.h"

#include "temp_folder.h"
#include "tree_snapshot.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace platform::updater;
using testing_support::MinisignKey;
using testing_support::snapshot;
using testing_support::TarEntry;

// Each test starts from a new temporary folder holding an old install, marker included so that
// installs_itself() accepts it, and a neighbour file that shows whether an update touched anything
// beside it.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::put(folder_ / ".tolvo-desktop-install", "");
        testing_support::put(folder_ / "bin" / "tolvo-desktop", "old program");
        testing_support::put(folder_ / "share" / "old.txt", "old");
        testing_support::put(temp_ / "beside.txt", "a neighbour");
    }
    // Signs whatever bytes it is given, malformed archives too. install() reports a signature
    // failure ahead of an unpacking failure, so with a matching signature the error a test sees is
    // the unpacking's own.
    Result<void> install_archive(const std::string& archive, bool prehashed = true) {
        Release release{"0.1.30", {}, {}, "https://x/a.tar.gz", signer_.sign(archive, prehashed)};
        // The target is a bare braced list because `Install` names the fixture here and hides the
        // updater's struct.
        return install(*PublicKey::parse(signer_.key_setting()), release, archive, {folder_, "tolvo-desktop"});
    }

    // Must stay declared before folder_, whose initialiser reads it.
    testing_support::TempFolder temp_{"tolvo-install"};
    fs::path folder_ = temp_ / "tolvo";
    MinisignKey signer_;
};

TEST_F(Install, AGoodArchiveReplacesTheFolderWhole) {
    // The second round updates the tree the first one installed, so it also shows that an
    // installed archive leaves a folder that can update itself again.
    for (bool prehashed : {true, false}) {
        auto entries = testing_support::install_entries();
        // The leading "./" is stripped before the path is walked, and 0600 has no execute bit, so
        // the file must come out as 0644.
        entries.push_back({"./share/tolvo-desktop/tolvo/app.js", "js", AE_IFREG, 0600});
        ASSERT_TRUE(install_archive(testing_support::tar_gz(entries), prehashed));
        // share/old.txt is absent: the trees are exchanged, not merged, so a file that only the
        // old program had must disappear.
        std::map<std::string, std::string> expected = {
            {".tolvo-desktop-install", "file: "},
            {"bin", "dir"},
            {"bin/tolvo-desktop", "file: #!/bin/sh\necho new\n"},
            {"share", "dir"},
            {"share/tolvo-desktop", "dir"},
            {"share/tolvo-desktop/tolvo", "dir"},
            {"share/tolvo-desktop/tolvo/app.js", "file: js"},
            {"share/tolvo-desktop/tolvo/index.html", "file: <p>new</p>"},
        };
        EXPECT_EQ(snapshot(folder_), expected);
        // Nothing is left beside the install: no new folder, no old tree.
        EXPECT_EQ(snapshot(temp_.path(), folder_),
                  (std::map<std::string, std::string>{{"beside.txt", "file: a neighbour"}}));
        struct stat st {};
        ASSERT_EQ(::stat((folder_ / "bin/tolvo-desktop").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat((folder_ / "share/tolvo-desktop/tolvo/app.js").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // mkdtemp creates the new folder as 0700; this fails if install() does not widen it before
        // the exchange.
        ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST_F(Install, RefusedArchivesLeaveEverythingAsItWas) {
    // The extra entries go last, so the good ones are already unpacked when the refusal comes and
    // the cleanup has a filled folder to remove.
    auto with = [](std::vector<TarEntry> extra) {
        auto entries = testing_support::install_entries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return testing_support::tar_gz(entries);
    };
    auto without = [](const std::string& name) {
        auto entries = testing_support::install_entries();
        std::erase_if(entries, [&](const TarEntry& e) { return e.name == name; });
        return testing_support::tar_gz(entries);
    };
    struct Case {
        std::string what, archive, error;
    };
    // The hard link has a regular file's type, so only its link target gives it away.
    // "share/../../x" is refused at its second segment, since any ".." is refused wherever the
    // path would end. The last case passes its length, 12, because the bytes contain zeros that
    // would otherwise end the string early; libarchive sets no error text for it, hence the
    // fallback wording.
    const Case cases[] = {
        {"a symbolic link", with({{"bin/link", "", AE_IFLNK, 0777, "/etc/passwd"}}),
         R"(update archive entry "bin/link" is a link)"},
        {"a hard link", with({{"bin/hard", "", AE_IFREG, 0644, "", "bin/tolvo-desktop"}}),
         R"(update archive entry "bin/hard" is a link)"},
        {"a climbing name", with({{"../x", "escaped"}}), R"(update archive entry "../x" leaves the archive)"},
        {"an inner climb", with({{"share/../../x", "escaped"}}),
         R"(update archive entry "share/../../x" leaves the archive)"},
        {"an absolute name", with({{"/tmp/x", "escaped"}}), R"(update archive entry "/tmp/x" leaves the archive)"},
        {"a FIFO", with({{"bin/fifo", "", AE_IFIFO}}),
         R"(update archive entry "bin/fifo" is not a regular file or folder)"},
        {"a repeated file", with({{"bin/tolvo-desktop", "again", AE_IFREG, 0755}}),
         R"(update archive entry "bin/tolvo-desktop" appears twice)"},
        {"no marker", without(".tolvo-desktop-install"), "the update archive has no .tolvo-desktop-install"},
        {"no program", without("bin/tolvo-desktop"), "the update archive has no bin/tolvo-desktop"},
        {"not an archive", "plain bytes, no gzip", "update archive: "},
        {"a gzip header and nothing after it", std::string("\x1f\x8b\x08\x00\xff\xff\0\0\0\0\x03\0", 12),
         "update archive: unreadable data"},
    };
    // Taken once for all cases: each refusal must restore this state, which is also the next
    // case's starting point.
    const auto before = snapshot(temp_.path());
    for (const auto& c : cases) {
        auto installed = install_archive(c.archive);
        ASSERT_FALSE(installed) << c.what;
        // Compares only the expected text's length, so "update archive: " matches whatever
        // libarchive adds after it.
        EXPECT_EQ(installed.error().substr(0, c.error.size()), c.error) << c.what;
        EXPECT_EQ(snapshot(temp_.path()), before) << c.what;
    }
}

// Unpacking runs beside the signature check, so a new folder can exist during the call; the
// closing snapshot proves that it is gone afterwards.
TEST_F(Install, ASignatureForOtherBytesOrKeyRefusesBeforeAnyChange) {
    const auto archive = testing_support::tar_gz(testing_support::install_entries());
    const auto before = snapshot(temp_.path());
    MinisignKey other;
    Release by_other{"0.1.30", {}, {}, "https://x/a", other.sign(archive)};
    auto key = *PublicKey::parse(signer_.key_setting());
    EXPECT_EQ(install(key, by_other, archive, {folder_, "tolvo-desktop"}).error(),
              "the update is signed with another key");
    auto flipped = archive;
    // One changed bit may also break the unpacking, but the signature's error is the one returned
    // when both fail.
    flipped[flipped.size() / 2] ^= 1;
    Release for_other_bytes{"0.1.30", {}, {}, "https://x/a", signer_.sign(archive)};
    EXPECT_EQ(install(key, for_other_bytes, flipped, {folder_, "tolvo-desktop"}).error(),
              "the update signature does not verify");
    EXPECT_EQ(snapshot(temp_.path()), before);
}

TEST_F(Install, OnlyAMarkedFolderInAWritableParentUpdatesItself) {
    EXPECT_TRUE(installs_itself({folder_, "tolvo-desktop"}));
    fs::remove(folder_ / ".tolvo-desktop-install");
    EXPECT_FALSE(installs_itself({folder_, "tolvo-desktop"}));
    const auto before = snapshot(temp_.path());
    // This refusal precedes the signature check and the making of the new folder, so a sound,
    // correctly signed archive changes nothing either.
    EXPECT_EQ(install_archive(testing_support::tar_gz(testing_support::install_entries())).error(),
              "this installation does not update itself");
    EXPECT_EQ(snapshot(temp_.path()), before);
    // The name exists again, so this reaches the file type test, where the earlier check failed on
    // a missing name.
    fs::create_directory(folder_ / ".tolvo-desktop-install");  // a folder is no marker
    EXPECT_FALSE(installs_itself({folder_, "tolvo-desktop"}));
}

}  // namespace
