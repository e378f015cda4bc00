/*
 * Checks how language tags map to the supported languages and how the stored choice and the
 * system's language combine. The locale code keeps its language for the whole process, so the
 * fixture loads from a fresh folder before each test to clear what the previous one set. The tests
 * then write the file and load it, or set a language and look at the file.
 */
#include "app/locale.h"

#include <gtest/gtest.h>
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
    // Only the part before a dash or underscore counts, in any case, and it must match whole:
    // "deu" and " de" fall back to English. Both "NO" and "nn_NO" become nb.
    const Case cases[] = {{"de-CH", Language::de}, {"pt-BR", Language::en}, {"NO", Language::nb},
                          {"nn_NO", Language::nb}, {"EN-us", Language::en}, {"", Language::en},
                          {"_de", Language::en},   {" de", Language::en},   {"deu", Language::en},
                          {"pl", Language::pl},    {"nl_NL.UTF-8", Language::nl}, {"C", Language::en}};
    for (const auto& c : cases) EXPECT_EQ(locale::from_tag(c.tag), c.language) << c.tag;
    EXPECT_EQ(locale::tag(Language::nb), "nb");
    EXPECT_EQ(locale::tag(Language::pl), "pl");
}

class LocaleFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that happen at the same time out of each other's folder.
        dir_ = fs::temp_directory_path() / ("locale-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        setenv("LANGUAGE", "de_DE", 1);  // the system's language for these tests
        locale::load(dir_);              // nothing stored
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next load.
    void write(const std::string& text) { std::ofstream(dir_ / "ui-language", std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(dir_ / "ui-language", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

TEST_F(LocaleFile, LoadTrimsAndMaps) {
    write("de\n");
    locale::load(dir_);
    EXPECT_EQ(locale::tolvo_language(), Language::de);
    // A file with only white space counts as nothing stored, unlike the unknown tag below, which
    // counts as a choice of English.
    write(" \t\n");
    locale::load(dir_);
    EXPECT_FALSE(locale::tolvo_language());
    write("xx");
    locale::load(dir_);
    EXPECT_EQ(locale::tolvo_language(), Language::en);
    // These bytes are not valid UTF-8, and the file is then treated as if nothing were stored.
    write("\xff\xfe");
    locale::load(dir_);
    EXPECT_FALSE(locale::tolvo_language());
}

TEST_F(LocaleFile, SetReportsChangesOfTheEffectiveLanguage) {
    EXPECT_EQ(locale::effective(), Language::de);  // the system's, while none is stored
    // The result tells whether the effective language changed, not whether the choice was stored:
    // de over a German system gives false, yet the file is written.
    EXPECT_FALSE(locale::set_tolvo_language(dir_, Language::de));  // same as the system: no change
    EXPECT_EQ(read(), "de");
    // With the file gone, a second write would bring it back, so its absence afterwards proves
    // that none took place.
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

TEST_F(LocaleFile, UnwritableFolderStillAppliesTheLanguage) {
    // A plain file stands where a folder is needed, so nothing can be created below it and the
    // write has to fail.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(locale::set_tolvo_language(dir_ / "file" / "sub", Language::it));
    EXPECT_EQ(locale::tolvo_language(), Language::it);
}

}  // namespace
