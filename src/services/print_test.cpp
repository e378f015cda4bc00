// The checks of a PDF text, the job file's name, and the spool folder: where it lies, what it refuses, and that
// emptying it never reaches outside.
#include "services/print.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace print {
namespace {

namespace fs = std::filesystem;

// Standard base64 of the bytes, to build texts of an exact decoded content.
std::string b64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16 | std::uint8_t(bytes[i + 1]) << 8 | std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16 | std::uint8_t(bytes[i + 1]) << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(DecodePdf, TextsOfTheDecoderAndTheMarker) {
    const std::string pdf = b64("%PDF-1.4 body");  // "JVBERi0xLjQgYm9keQ=="
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {pdf, ""},
        {"\n \t" + pdf + "\r\n\u00a0", ""},  // white space at the ends, Unicode's too
        {pdf.substr(0, 8) + "\n" + pdf.substr(8), "Invalid symbol 10, offset 8."},
        {" " + pdf.substr(0, 8) + " " + pdf.substr(8), "Invalid symbol 32, offset 8."},  // offset in the trimmed text
        {"JVBER-0x", "Invalid symbol 45, offset 5."},  // URL-safe symbols are not base64
        {"JVBERi0xLjQgYm9keQ", "Invalid padding"},     // padding is required
        {"JVBERi0xLjQgYm9keQ=", "Invalid padding"},
        {"JVBERi0xL", "Invalid input length: 9"},
        {"JVBERi0xLjQgYm9keR==", "Invalid last symbol 82, offset 17."},  // leftover bits not zero
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},                    // padding inside
        {b64("%PDF"), "only PDFs can be printed"},                       // shorter than the marker
        {"", "only PDFs can be printed"},
        {b64(std::string(1019, ' ') + "%PDF-"), ""},  // the marker ends at byte 1,024
        {b64(std::string(1020, ' ') + "%PDF-"), "only PDFs can be printed"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_pdf(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(decoded) << c.text << ": " << decoded.error();
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error(), c.error) << c.text;
        }
    }
    EXPECT_EQ(*decode_pdf(pdf), "%PDF-1.4 body");
}

TEST(DecodePdf, TheSizeIsMeasuredBeforeTrimming) {
    // A valid PDF text filled up with trailing blanks to the limit passes; one byte more is refused before decoding.
    std::string text = b64("%PDF-1.7");
    text.resize(max_text_bytes, ' ');
    EXPECT_TRUE(decode_pdf(text));
    text.push_back(' ');
    EXPECT_EQ(decode_pdf(text).error(), "the PDF is larger than 200 MB");
}

TEST(JobFileName, Examples) {
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "document.pdf"},
        {"", "document.pdf"},
        {"Q3: Sales/EMEA", "Q3_ Sales_EMEA.pdf"},
        {"Scan.PDF", "Scan.PDF"},
        {"report.pdf", "report.pdf"},
        {" a\\b\tc\n ", "a_b_c_.pdf"},  // tabs and line breaks become underscores before the trim
        {"x\u0085y\u007f", "x_y_.pdf"},
        {"\u00a0Bericht\u3000", "Bericht.pdf"},
        {"..", "...pdf"},
        {std::string(130, 'a'), std::string(120, 'a') + ".pdf"},
        // 120 characters of three bytes each would not fit a file name: cut at 251 bytes, on a character's edge.
        {[] {
             std::string s;
             for (int i = 0; i < 120; ++i) s += "\u65e5";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 83; ++i) s += "\u65e5";
             return s + ".pdf";
         }()},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(job_file_name(name), expected) << name;
}

TEST(Spool, BaseFollowsTmpdirThenTheRuntimeFolderThenTheCache) {
    EXPECT_EQ(spool_base("/t", "/run/user/1", "/c"), fs::path("/t"));
    EXPECT_EQ(spool_base("", "/run/user/1", "/c"), fs::path("/run/user/1"));
    EXPECT_EQ(spool_base(nullptr, nullptr, "/c"), fs::path("/c"));
}

class SpoolTest : public ::testing::Test {
protected:
    testing_support::TempFolder temp;
    fs::path spool() const { return temp.path() / "tolvo-print"; }
};

TEST_F(SpoolTest, AJobEmptiesTheSpoolWithoutFollowingLinks) {
    auto outside = temp.path() / "outside";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "keep.txt") << "keep";
    std::ofstream(outside / "inner" / "keep.txt") << "keep";

    auto first = spool_job(spool(), "100", "a.pdf", "%PDF-1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, spool() / "100" / "a.pdf");
    struct stat info {};
    ASSERT_EQ(::stat(spool().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::create_symlink(outside, spool() / "100" / "to-outside");
    fs::create_symlink(outside / "keep.txt", spool() / "file-link");
    fs::create_directories(spool() / "old" / "deep");

    auto second = spool_job(spool(), "200", "b.pdf", "%PDF-2");
    ASSERT_TRUE(second) << second.error();
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(spool())) left.push_back(entry.path());
    EXPECT_EQ(left, (std::vector<fs::path>{spool() / "200", spool() / "200" / "b.pdf"}));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));
    std::ifstream in(*second);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-2");
}

TEST_F(SpoolTest, ALinkedOrOpenSpoolIsRefusedOrClosed) {
    auto elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "keep";
    fs::create_symlink(elsewhere, spool());
    auto refused = spool_job(spool(), "1", "a.pdf", "%PDF-");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is a link, not a folder or not the user's own"), std::string::npos);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));

    fs::remove(spool());
    fs::create_directories(spool());
    fs::permissions(spool(), fs::perms::all);
    ASSERT_TRUE(spool_job(spool(), "1", "a.pdf", "%PDF-"));
    EXPECT_EQ(fs::status(spool()).permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST_F(SpoolTest, FailuresCarryTheSystemText) {
    std::ofstream(temp.path() / "file") << "x";
    auto under_a_file = spool_job(temp.path() / "file" / "tolvo-print", "1", "a.pdf", "%PDF-");
    ASSERT_FALSE(under_a_file);
    EXPECT_EQ(under_a_file.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace print
