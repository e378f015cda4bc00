#include "platform/locale.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {
namespace fs = std::filesystem;
using locale::Language;

TEST(Locale, FromTag) {
    struct Case {
        const char* tag;
        Language language;
    };
    const Case cases[] = {{"de-CH", Language::de}, {"pt-BR", Language::en},       {"NO", Language::nb},
                          {"nn_NO", Language::nb}, {"EN-us", Language::en},       {"", Language::en},
                          {"_de", Language::en},   {" de", Language::en},         {"deu", Language::en},
                          {"pl", Language::pl},    {"nl_NL.UTF-8", Language::nl}, {"C", Language::en}};
    for (const auto& c : cases) EXPECT_EQ(locale::from_tag(c.tag), c.language) << c.tag;
    EXPECT_EQ(locale::tag(Language::nb), "nb");
    EXPECT_EQ(locale::tag(Language::pl), "pl");
}

class LocaleFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        setenv("LANGUAGE", "de_DE", 1);  // the system's language for these tests
        locale::load(dir_);              // nothing stored
    }
    void write(const std::string& text) { std::ofstream(dir_ / "ui-language", std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(dir_ / "ui-language", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    testing_support::TempFolder temp_{"tolvo-locale"};
    fs::path dir_;
};

TEST_F(LocaleFile, LoadTrimsAndMaps) {
    write("de\n");
    locale::load(dir_);
    EXPECT_EQ(locale::tolvo_language(), Language::de);
    write(" \t\n");
    locale::load(dir_);
    EXPECT_FALSE(locale::tolvo_language());
    write("xx");
    locale::load(dir_);
    EXPECT_EQ(locale::tolvo_language(), Language::en);
    write("\xff\xfe");
    locale::load(dir_);
    EXPECT_FALSE(locale::tolvo_language());
}

TEST_F(LocaleFile, SetReportsChangesOfTheEffectiveLanguage) {
    EXPECT_EQ(locale::effective(), Language::de);                  // the system's, while none is stored
    EXPECT_FALSE(locale::set_tolvo_language(dir_, Language::de));  // same as the system: no change
    EXPECT_EQ(read(), "de");
    fs::remove(dir_ / "ui-language");
    EXPECT_FALSE(locale::set_tolvo_language(dir_, Language::de));  // same again: the file is not touched
    EXPECT_FALSE(fs::exists(dir_ / "ui-language"));
    EXPECT_TRUE(locale::set_tolvo_language(dir_, Language::fr));
    EXPECT_EQ(read(), "fr");
    EXPECT_EQ(locale::effective(), Language::fr);
}

TEST_F(LocaleFile, FirstChoiceDifferentFromTheSystemIsAChange) {
    EXPECT_TRUE(locale::set_tolvo_language(dir_, Language::fr));
}

// The file is replaced whole, never rewritten in place: a stale temporary from a crash (here a link to another
// file) neither blocks the write nor is written through, and the file keeps the mode the user gave it.
TEST_F(LocaleFile, SavingReplacesTheFileWholeAndKeepsItsMode) {
    write("de");
    ASSERT_EQ(::chmod((dir_ / "ui-language").c_str(), 0600), 0);
    std::ofstream(dir_ / "other") << "other";
    fs::create_symlink(dir_ / "other", dir_ / "ui-language.tmp");
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "ui-language").c_str(), &before), 0);

    EXPECT_TRUE(locale::set_tolvo_language(dir_, Language::pl));
    EXPECT_EQ(read(), "pl");
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "ui-language").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "ui-language.tmp")));
    std::ifstream other(dir_ / "other");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "other");
}

TEST_F(LocaleFile, UnwritableFolderStillAppliesTheLanguage) {
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(locale::set_tolvo_language(dir_ / "file" / "sub", Language::it));
    EXPECT_EQ(locale::tolvo_language(), Language::it);
}

}  // namespace
