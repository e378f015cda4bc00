// unpack_test.cpp — the unpacker and the installer on zip archives written here with libzip, among them the
// names, links and damage a hostile or broken archive can hold.
#include "web/unpack.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct Entry {
    enum Kind { File, Folder, Symlink, Fifo } kind = File;
    std::string name{};
    std::string data{};
    bool corrupt = false;  // stored uncompressed, then one byte of its data flipped in the archive file
    bool encrypt = false;
    std::string unicode_name{};  // the name of an Info-ZIP Unicode path field (0x7075), which readers prefer
    bool nul = false;            // each '*' of the name and the Unicode name is a NUL byte in the archive file
};

// Opened in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string rather than an error, so a missing file shows up as a failed comparison in the test.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The CRC-32 of zip and zlib, which a Unicode path field holds of the name it stands for.
std::uint32_t crc32(std::string_view bytes) {
    // The register starts as all ones and is inverted on return, so empty input gives 0. The
    // standard check string "123456789" gives 0xcbf43926.
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Bits leave at the low end, so the polynomial is in its reflected form. `0u - (crc & 1u)`
        // is all ones when the outgoing bit is 1 and zero when it is 0, which applies the
        // polynomial without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Replaces every `from` in the file's bytes with `to` (of the same length); false when there is none.
bool patch(const fs::path& file, const std::string& from, const std::string& to) {
    std::string bytes = read_file(file);
    bool found = false;
    // The search resumes behind the replacement, so replaced bytes are not matched again. A zip
    // holds a name in the local header and in the central directory, and both must change or the
    // two would disagree. Equal lengths keep the archive's stored offsets and sizes true. `from`
    // must not be empty: the search would never move on.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, from.size(), to);
        found = true;
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return found;
}

// Writes the entries in order; false when this libzip cannot make what was asked (an encrypted entry).
bool write_zip(const fs::path& file, const std::vector<Entry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE ignores what the file held before, so a test can write one archive after
    // another to the same path.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    bool made = true;
    for (const auto& e : entries) {
        zip_int64_t index = -1;
        if (e.kind == Entry::Folder) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
            // `entries` must stay alive and unchanged until then.
            zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            // libzip takes over the source only when the add succeeds; after a failure it still
            // belongs to this function.
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) {
            // The loop goes on after a failure, so that the archive is still closed or discarded
            // in the one place below.
            made = false;
            continue;
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // The upper 16 bits of the external attributes hold the Unix mode: S_IFLNK | 0777 is
        // 0xA1FF, stored as 0xA1FF0000. The entry's data is then the link's target.
        if (e.kind == Entry::Symlink)
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        if (e.kind == Entry::Fifo)
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16);
        // Stored data appears byte for byte in the file, which is how the damage step below finds
        // it; deflated data would not match.
        if (e.corrupt) zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
        if (!e.unicode_name.empty()) {
            // libzip keeps 0x7075 for itself: written under the id "XX" and renamed in the file below.
            const std::uint32_t crc = crc32(e.name);
            // The field is a version byte 1, the CRC-32 of the ordinary name with its low byte
            // first, then the Unicode name. A reader ignores the field when that CRC does not
            // match the ordinary name. It is computed before any '*' becomes a NUL, so an entry
            // with a Unicode name should keep '*' out of its ordinary name.
            std::string field = {'\x01', char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
            field += e.unicode_name;
            if (zip_file_extra_field_set(archive, at, 0x5858, ZIP_EXTRA_FIELD_NEW,
                                         reinterpret_cast<const zip_uint8_t*>(field.data()),
                                         static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0)
                made = false;
        }
        // A libzip built without AES support refuses here. The archive is still written, but the
        // false result tells the caller that it is not the one asked for.
        if (e.encrypt && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "secret") != 0) made = false;
    }
    // The file is written only in zip_close, so the byte patches must come after it. When it fails
    // the archive stays open and has to be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return false;
    }
    for (const auto& e : entries) {
        // Header ids are stored low byte first, so 0x7075 is the bytes 75 70. The patch changes
        // every "XX" in the file, so names and data must not contain it. Only one entry per
        // archive may have a Unicode name: for a second one no "XX" would be left and the result
        // would be false.
        if (!e.unicode_name.empty() && !patch(file, "XX", "\x75\x70")) return false;
        for (const auto* name : {&e.name, &e.unicode_name}) {
            std::string stored = *name;
            std::replace(stored.begin(), stored.end(), '*', '\0');
            // Names reach libzip as C strings, which would end at a NUL, so the '*' is written
            // first and exchanged here. The entry's CRC-32 covers its data and not its name, so
            // the archive still passes that check.
            if (e.nul && stored != *name && !patch(file, *name, stored)) return false;
        }
    }
    for (const auto& e : entries) {
        if (!e.corrupt) continue;
        std::string bytes = read_file(file);
        const auto at = bytes.find(e.data);
        if (at == std::string::npos) return false;
        // One bit of the middle byte changes and no size does, so only the CRC-32 can tell. For
        // "<p>this content gets damaged</p>", 32 bytes long, byte 16 turns from 'g' into 'G'.
        bytes[at + e.data.size() / 2] ^= 0x20;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    return made;
}

// Rewrites the end of an archive without a comment as zip64 writes it: a zip64 end record and its locator, then
// an end record whose counts and offsets say "see the zip64 record".
void to_zip64(const fs::path& file) {
    std::string bytes = read_file(file);
    // Without a comment the end record is exactly the last 22 bytes. It is cut off here and a new
    // one is appended after the zip64 records.
    const std::string end = bytes.substr(bytes.size() - 22);
    bytes.resize(bytes.size() - 22);
    // Writes the low `width` bytes of the value, lowest first: le(45, 2) gives 2D 00.
    const auto le = [](std::uint64_t value, int width) {
        std::string out;
        for (int i = 0; i < width; ++i) out += char(value >> (8 * i));
        return out;
    };
    // Reads a little-endian number from the old end record, starting at its highest byte: 02 00
    // gives 2. The cast keeps a byte above 0x7f from being sign-extended into the result.
    const auto field = [&](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(end[at + i]);
        return value;
    };
    // Entry count, central directory size and central directory offset. `end64_at` is the length
    // after the cut, which is where the zip64 record will start. The entries and the directory do
    // not move, so the old offset stays right.
    const std::uint64_t count = field(10, 2), size = field(12, 4), offset = field(16, 4), end64_at = bytes.size();
    // 44 is the record's length without its signature and this length field: 56 bytes in all, less
    // 4 and 8.
    bytes += "PK\6\6" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(count, 8) + le(count, 8) +
             le(size, 8) + le(offset, 8);
    // The locator must stand directly before the end record, because readers look for it there. It
    // leads them to `end64_at`.
    bytes += "PK\6\7" + le(0, 4) + le(end64_at, 8) + le(1, 4);
    bytes += "PK\5\6" + le(0, 4) + le(0xffff, 2) + le(0xffff, 2) + le(0xffffffff, 4) + le(0xffffffff, 4) + le(0, 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Every path below `folder`, relative, folders ending in '/'.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    // The directory iterator would throw on a missing folder; an empty set gives the test an
    // ordinary mismatch instead.
    if (!fs::exists(folder)) return out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        auto relative = fs::relative(item.path(), folder).string();
        // is_directory() follows links, so a link to a folder needs the second check to be listed
        // as a plain name. The iterator does not descend into such links by default.
        out.insert(item.is_directory() && !item.is_symlink() ? relative + "/" : relative);
    }
    return out;
}

// Gives each test an archive and a destination side by side under one temporary root. The
// destination is not created here, so the unpacker has to make it, and anything written one level
// too high turns up in a listing of the root.
class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        archive_ = root_ / "bundle.zip";
        destination_ = root_ / "files";
    }

    testing_support::TempFolder temp_{"tolvo-unpack"};
    fs::path root_, archive_, destination_;
};

// "e/f" and "e//f" are different names to libzip, which would refuse to add the same name twice,
// yet both unpack to e/f, where the later one must win.
TEST_F(UnpackTest, WritesFoldersAndFilesAtTheNormalFormOfTheirNames) {
    ASSERT_TRUE(write_zip(archive_, {
                                        {.name = "index.html", .data = "<p>entry</p>"},
                                        {.kind = Entry::Folder, .name = "assets/"},
                                        {.name = "assets/app.js", .data = "js"},
                                        {.name = "deep/er/still.txt", .data = "no folder entries"},
                                        {.name = "a/./b", .data = "dot inside"},
                                        {.name = "c//d", .data = "double slash"},
                                        {.name = "e/f", .data = "first"},
                                        {.name = "e//f", .data = "second"},
                                        {.kind = Entry::Folder, .name = "empty/"},
                                        {.name = ".hidden", .data = "a dot file is a plain name"},
                                        {.name = "plain.txt", .data = "u", .unicode_name = "unicode.txt"},
                                    }));
    auto done = ota::unpack_zip(archive_, destination_);
    ASSERT_TRUE(done.ok()) << done.error();
    // Comparing the whole tree also shows what must be absent: "plain.txt", since the Unicode name
    // replaces it.
    EXPECT_EQ(tree(destination_),
              (std::set<std::string>{"index.html", "assets/", "assets/app.js", "deep/", "deep/er/", "deep/er/still.txt",
                                     "a/", "a/b", "c/", "c/d", "e/", "e/f", "empty/", ".hidden", "unicode.txt"}));
    EXPECT_EQ(read_file(destination_ / "index.html"), "<p>entry</p>");
    EXPECT_EQ(read_file(destination_ / "a/b"), "dot inside");
    EXPECT_EQ(read_file(destination_ / "c/d"), "double slash");
    EXPECT_EQ(read_file(destination_ / "e/f"), "second");
}

// The ordinary end record now holds only placeholders, so the stored names can be reached only
// through the zip64 record. The refusal of "x\0" shows that they were.
TEST_F(UnpackTest, ReadsTheStoredNamesOfAZip64Archive) {
    ASSERT_TRUE(write_zip(
        archive_, {{.name = "index.html", .data = "<p>entry</p>"}, {.name = "x*", .data = "cut", .nul = true}}));
    to_zip64(archive_);
    auto done = ota::unpack_zip(archive_, destination_);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "web bundle entry x\\0 leaves the bundle");
    // Entries are unpacked in archive order, so the good file before the refused one is already
    // there. unpack_zip leaves it; clearing up is the installer's part.
    EXPECT_EQ(tree(destination_), (std::set<std::string>{"index.html"}));
}

TEST_F(UnpackTest, RefusesNamesLinksAndSpecialFilesAndWritesNothingOutside) {
    struct Case {
        Entry entry;
        std::string error;
    };
    // A name "leaves the bundle" when its depth falls below the root: a/../../x goes 1, 0, -1.
    // a/../b goes 1, 0, 1 and stays inside, but is refused as not plain for its "..".
    const std::vector<Case> cases = {
        {{.name = "../x", .data = "up"}, "web bundle entry ../x leaves the bundle"},
        {{.name = "a/../../x", .data = "up"}, "web bundle entry a/../../x leaves the bundle"},
        {{.name = "/abs", .data = "root"}, "web bundle entry /abs leaves the bundle"},
        {{.name = "a/../b", .data = "back"}, "web bundle entry a/../b is not a plain path"},
        {{.name = "./a", .data = "dot"}, "web bundle entry ./a is not a plain path"},
        {{.name = "a\\b", .data = "backslash"}, "web bundle entry a\\b is not a plain path"},
        {{.name = "..\\x", .data = "backslash up"}, "web bundle entry ..\\x is not a plain path"},
        {{.kind = Entry::Folder, .name = "../up/"}, "web bundle entry ../up/ leaves the bundle"},
        {{.kind = Entry::Symlink, .name = "link", .data = "../../etc/passwd"}, "web bundle entry link is a symlink"},
        {{.kind = Entry::Fifo, .name = "pipe", .data = ""}, "web bundle entry pipe is not a regular file"},
        // libzip reads a NUL inside a stored name as a space (the Unicode name it ends, as a C string): without
        // the stored names these would be unpacked as "a " and as index.html.
        {{.name = "index.html*../../x", .data = "cut", .nul = true},
         "web bundle entry index.html\\0../../x leaves the bundle"},
        {{.name = "a*", .data = "cut", .nul = true}, "web bundle entry a\\0 leaves the bundle"},
        {{.name = "plain.txt", .data = "cut", .unicode_name = "index.html*x", .nul = true},
         "web bundle entry index.html\\0x leaves the bundle"},
    };
    for (const auto& c : cases) {
        // Starts each case without a destination, so that a file from the case before cannot pass
        // for one of this case.
        fs::remove_all(destination_);
        ASSERT_TRUE(write_zip(archive_, {{.name = "index.html", .data = "<p>entry</p>"}, c.entry})) << c.entry.name;
        auto done = ota::unpack_zip(archive_, destination_);
        ASSERT_FALSE(done.ok()) << c.entry.name;
        EXPECT_EQ(done.error(), c.error);
        // The listing starts at the root and not at the destination: "../x" would appear beside
        // bundle.zip.
        EXPECT_EQ(tree(root_), (std::set<std::string>{"bundle.zip", "files/", "files/index.html"})) << c.entry.name;
    }
}

TEST_F(UnpackTest, NeverWritesThroughALinkAlreadyBelowTheDestination) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "precious") << "keep";
    fs::create_directories(destination_);
    fs::create_symlink(outside, destination_ / "out");
    fs::create_symlink(outside / "precious", destination_ / "file");
    // A hard link is no symlink, so a check for links would miss it. Truncating the file in place
    // would empty `precious` too; only a newly created file leaves it alone.
    fs::create_hard_link(outside / "precious", destination_ / "hard");

    // "out/x" comes last because it ends the unpacking; the two entries before it have to be
    // replaced first.
    ASSERT_TRUE(write_zip(archive_, {{.name = "file", .data = "replaced"},
                                     {.name = "hard", .data = "replaced"},
                                     {.name = "out/x", .data = "escaped"}}));
    auto done = ota::unpack_zip(archive_, destination_);
    ASSERT_FALSE(done.ok());  // the file system's text for "out" not being a folder one may enter
    EXPECT_EQ(tree(outside), (std::set<std::string>{"precious"}));
    EXPECT_EQ(read_file(outside / "precious"), "keep");
    EXPECT_FALSE(fs::is_symlink(destination_ / "file"));
    EXPECT_EQ(read_file(destination_ / "file"), "replaced");
    EXPECT_EQ(read_file(destination_ / "hard"), "replaced");
}

// The encrypted archive comes last because GTEST_SKIP returns from the test, and by then the other
// two checks have run.
TEST_F(UnpackTest, DamagedEncryptedOrForeignArchivesFailWithTheReadersText) {
    ASSERT_TRUE(
        write_zip(archive_, {{.name = "index.html", .data = "<p>this content gets damaged</p>", .corrupt = true}}));
    auto damaged = ota::unpack_zip(archive_, destination_);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error(), "CRC error");

    std::ofstream(archive_, std::ios::trunc) << "<html>not an archive</html>";
    auto foreign = ota::unpack_zip(archive_, destination_);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "Not a zip archive");

    if (!write_zip(archive_, {{.name = "index.html", .data = "<p>sealed</p>", .encrypt = true}})) {
        GTEST_SKIP() << "this libzip cannot write encrypted entries";
    }
    auto sealed = ota::unpack_zip(archive_, destination_);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), "No password provided");
}

class InstallTest : public UnpackTest {
protected:
    void SetUp() override {
        // Must run first: the paths below are built from `root_`, which is empty until then.
        UnpackTest::SetUp();
        web_ = root_ / "tolvo-web";
        builds_ = web_ / "builds";
        staging_ = web_ / "staging";
        // An installed build that no failure may touch, and the archive where the download puts it.
        fs::create_directories(builds_ / "5");
        std::ofstream(builds_ / "5" / "index.html") << "five";
        fs::create_directories(staging_);
        // The archive lies inside the folder that install_build removes, so a test has to write it
        // again before each installation.
        bundle_ = staging_ / "bundle.zip";
    }

    fs::path web_, builds_, staging_, bundle_;
    // The verified copy keeps the manifest's bytes exactly, its odd spacing and final newline included.
    const std::string manifest_ = "{ \"buildNumber\":7,\n  \"entry\": \"index.html\" }\n";
};

TEST_F(InstallTest, MovesTheCompleteBuildIntoPlaceInOneStep) {
    // A folder with content cannot be the target of a rename, so the installer must remove this
    // old build first. None of its files may survive in the new one.
    fs::create_directories(builds_ / "7" / "old");
    std::ofstream(builds_ / "7" / "stale.js") << "from an earlier copy of build 7";
    fs::create_directories(staging_ / "files");
    std::ofstream(staging_ / "files" / "leftover") << "from an installation that stopped";
    // The archive brings its own ".tolvo-verified.json"; the manifest bytes given to install_build
    // must win over it.
    ASSERT_TRUE(write_zip(bundle_, {{.name = "index.html", .data = "<p>seven</p>"},
                                    {.name = "assets/app.js", .data = "js"},
                                    {.name = ".tolvo-verified.json", .data = "{\"forged\":true}"}}));

    auto installed = ota::install_build(bundle_, manifest_, "index.html", builds_, 7);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed.value(), builds_ / "7");
    EXPECT_EQ(tree(builds_ / "7"),
              (std::set<std::string>{"index.html", "assets/", "assets/app.js", ".tolvo-verified.json"}));
    EXPECT_EQ(read_file(builds_ / "7" / ".tolvo-verified.json"), manifest_);
    EXPECT_EQ(read_file(builds_ / "5" / "index.html"), "five");
    EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(InstallTest, EveryFailureLeavesNothingInStagingOrBuilds) {
    struct Case {
        std::vector<Entry> entries;
        std::string entry;
        std::string error;
    };
    // A folder named like the entry does not count as the entry. From staging/files,
    // "../../builds/5/index.html" leads to the build made in SetUp, so merely testing whether the
    // path exists would accept it.
    const std::vector<Case> cases = {
        {{{.name = "main.html", .data = "<p/>"}}, "index.html", "web bundle is missing index.html"},
        {{{.kind = Entry::Folder, .name = "index.html/"}}, "index.html", "web bundle is missing index.html"},
        // An entry that climbs out of the build, to a file that does exist there.
        {{{.name = "main.html", .data = "<p/>"}},
         "../../builds/5/index.html",
         "web bundle is missing ../../builds/5/index.html"},
        {{{.name = "index.html", .data = "<p/>"}, {.name = "../x", .data = "up"}},
         "index.html",
         "web bundle entry ../x leaves the bundle"},
        {{{.name = "index.html", .data = "<p/>"}, {.kind = Entry::Symlink, .name = "l", .data = "/"}},
         "index.html",
         "web bundle entry l is a symlink"},
        {{{.name = "index.html", .data = "<p>damaged on the way</p>", .corrupt = true}}, "index.html", "CRC error"},
    };
    for (const auto& c : cases) {
        // The previous installation removed this folder together with its archive.
        fs::create_directories(staging_);
        ASSERT_TRUE(write_zip(bundle_, c.entries)) << c.error;
        auto installed = ota::install_build(bundle_, manifest_, c.entry, builds_, 7);
        ASSERT_FALSE(installed.ok()) << c.error;
        EXPECT_EQ(installed.error(), c.error);
        // This also covers "../x", which from staging/files would land in staging itself.
        EXPECT_FALSE(fs::exists(staging_)) << c.error;
        EXPECT_EQ(tree(builds_), (std::set<std::string>{"5/", "5/index.html"})) << c.error;
        EXPECT_FALSE(fs::exists(root_ / "x")) << c.error;
    }
}

}  // namespace
