// exchange_test.cpp — exchange folders on real temporary folders: the identity and path rules, the list file (its
// permissions, its atomic replacement, its strict reading), picking through a stand-in picker, and the four file
// operations with every way out of the folder refused.
#include "store/exchange.h"

#include "temp_folder.h"
#include "tree_snapshot.h"

#include "common/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using common::json::Value;
using testing_support::contents;
using testing_support::put;
using testing_support::snapshot;
using testing_support::TempFolder;
namespace fs = std::filesystem;

std::string dump(const Value& value) { return common::json::dump(value); }

// Sets the access time and the modification time to the same value. AT_SYMLINK_NOFOLLOW makes a
// link given here change its own times and not those of its target.
void set_mtime(const fs::path& file, std::int64_t seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                {static_cast<time_t>(seconds), nanoseconds}};
    // A fatal assertion leaves only this helper; the calling test is marked failed but runs on
    // with the file's old times.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

TEST(ExchangeIdentity, BytesNotCharactersAndNoControls) {
    // One character of two bytes, so `hundred` is 100 characters in 200 bytes and `hundred_one` is
    // 101 characters in 202. A limit counted in characters would accept both; the expected refusal
    // of the second shows that bytes are counted.
    std::string two_byte = "\xc3\xa9";
    std::string hundred, hundred_one;
    for (int i = 0; i < 100; ++i) hundred += two_byte;
    hundred_one = hundred + two_byte;
    struct Case {
        std::string id;
        bool ok;
    };
    // The limit sits between 200 accepted and 201 refused bytes. The id with a NUL is built with
    // an explicit length, because a plain literal would end at the NUL and become the valid id
    // "a".
    const Case cases[] = {
        {std::string(200, 'a'), true},
        {hundred, true},
        {"user:42 \xe2\x82\xac", true},
        {"", false},
        {std::string(201, 'a'), false},
        {hundred_one, false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // U+0085
        {"a\xc2\x9f", false},  // U+009F
        {std::string("a\0b", 3), false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        auto checked = exchange::check_identity(c.id);
        EXPECT_EQ(checked.ok(), c.ok) << c.id;
        // The error is read only from a result that really failed, so a wrongly accepted id is
        // reported by the check above without asking a success for its error.
        if (!c.ok && !checked) {
            EXPECT_EQ(checked.error(), "invalid identity id");
        }
    }
}

TEST(ExchangeSegments, SplitsAtBothSeparatorsAndRefusesEveryEscape) {
    using Parts = std::vector<std::string>;
    // Either `parts` or `error` counts: with no error the parts must match, with one the parts
    // stay empty and are not looked at.
    struct Case {
        std::string path;
        Parts parts;
        std::optional<std::string> error;
    };
    // Empty parts between or after separators are dropped, so "a//b/" gives a and b, while a
    // leading separator is refused before anything else: "//" is reported as not relative, not as
    // empty. Four parts are the deepest path allowed. The last message carries a NUL inside, hence
    // its explicit length: 21 characters up to the quote, then 1 + 3 + 1 + 1 makes 27.
    const Case cases[] = {
        {"a/b", {"a", "b"}, std::nullopt},
        {"a\\b", {"a", "b"}, std::nullopt},
        {"a//b/", {"a", "b"}, std::nullopt},
        {"a\\\\b\\", {"a", "b"}, std::nullopt},
        {".hidden/x y/\xc3\xa9", {".hidden", "x y", "\xc3\xa9"}, std::nullopt},
        {"a/b/c/d", {"a", "b", "c", "d"}, std::nullopt},
        {"a/b/c/d/e", {}, "The path is nested too deeply."},
        {"/etc/passwd", {}, "Use a path relative to the exchange folder."},
        {"\\etc", {}, "Use a path relative to the exchange folder."},
        {"//", {}, "Use a path relative to the exchange folder."},
        {"", {}, "The path is empty."},
        {"\\a", {}, "Use a path relative to the exchange folder."},
        {"..", {}, "Invalid path segment \"..\"."},
        {"a/../../etc", {}, "Invalid path segment \"..\"."},
        {"..\\..\\etc", {}, "Invalid path segment \"..\"."},
        {"a/./b", {}, "Invalid path segment \".\"."},
        {"C:\\Windows", {}, "Invalid path segment \"C:\"."},
        {"a/b:c", {}, "Invalid path segment \"b:c\"."},
        {"a\tb", {}, "Invalid path segment \"a\tb\"."},
        {"a/\n", {}, "Invalid path segment \"\n\"."},
        {"x\xc2\x85", {}, "Invalid path segment \"x\xc2\x85\"."},
        {std::string("a\0b", 3), {}, std::string("Invalid path segment \"a\0b\".", 27)},
    };
    for (const auto& c : cases) {
        auto parts = exchange::segments(c.path);
        // Both branches use a fatal assertion, since the line after it reads the error or the
        // parts and each exists only in the matching outcome.
        if (c.error) {
            ASSERT_FALSE(parts) << c.path;
            EXPECT_EQ(parts.error(), *c.error) << c.path;
        } else {
            ASSERT_TRUE(parts) << c.path << ": " << parts.error();
            EXPECT_EQ(*parts, c.parts) << c.path;
        }
    }
}

TEST(ExchangeFileHeader, StrictMembersThenTheIdentity) {
    // Folds both outcomes into one string, so each case is a single comparison: "ok:me:a.txt" on
    // success, the bare message on failure. The parse result is dereferenced unchecked, so every
    // text passed in has to be valid JSON.
    auto read = [](const char* text) {
        auto header = exchange::file_header(*common::json::parse(text));
        return header ? "ok:" + header->identity_id + ":" + header->path : header.error();
    };
    // A member that the header does not know, here `extra`, is ignored and not refused.
    EXPECT_EQ(read(R"({"identityId":"me","path":"a.txt","extra":[1]})"), "ok:me:a.txt");
    EXPECT_EQ(read(R"(["me","a.txt"])"), "ok:me:a.txt");  // a record may come as its values in order
    EXPECT_EQ(read(R"({"path":"a.txt"})"), "missing field `identityId`");
    EXPECT_EQ(read(R"({"identityId":"me"})"), "missing field `path`");
    EXPECT_EQ(read(R"({"identityId":"me","path":3})"), "invalid type: integer `3`, expected a string");
    // Both members are present with the right type, so the refusal comes from the identity rule
    // and not from the shape of the record.
    EXPECT_EQ(read(R"({"identityId":"","path":"a"})"), "invalid identity id");
    EXPECT_NE(read("null").find("invalid type: null"), std::string::npos);
}

class ExchangeFoldersTest : public ::testing::Test {
protected:
    // The order of these members matters: `data` is built from `temp` and `list_file` from `data`.
    // `temp` comes first and is therefore destroyed last.
    TempFolder temp;
    fs::path data = temp / "data";
    fs::path list_file = data / "exchange-folders.json";

    // Builds a new object from the data folder on every call. Tests use a second call to see what
    // really reached the disk, apart from what the first object still holds in memory.
    std::shared_ptr<exchange::ExchangeFolders> load() { return exchange::ExchangeFolders::load(data); }
};

TEST_F(ExchangeFoldersTest, ListFileIsPrettyPrivateAndReplacedWhole) {
    auto folders = load();
    EXPECT_EQ(folders->file(), list_file);
    fs::create_directories(temp / "b-folder");
    // A stale temporary from an earlier failure, here a link to a file elsewhere: removed, never written through.
    fs::create_directories(data);
    // The link planted below points here; if the write went through the link, this text would be
    // replaced by the list.
    put(temp / "victim", "untouched");
    fs::create_symlink(temp / "victim", data / "exchange-folders.json.tmp");

    mode_t old_mask = umask(0);  // the mode comes from the creation itself, not from the umask
    ASSERT_TRUE(folders->set("zeta", (temp / "b-folder").string()));
    // Set after "zeta" but expected before it in the file, so the list is written sorted by
    // identity. The quote in the path checks the escaping, and the stored folder is not required
    // to exist.
    ASSERT_TRUE(folders->set("alpha", "/srv/x\"y"));
    umask(old_mask);

    EXPECT_EQ(contents(list_file),
              "{\n  \"alpha\": \"/srv/x\\\"y\",\n  \"zeta\": \"" + (temp / "b-folder").string() + "\"\n}");
    struct stat st {};
    ASSERT_EQ(stat(list_file.c_str(), &st), 0);
    // The mask 07777 also covers the set-user, set-group and sticky bits, so none of them may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // symlink_status looks at the name itself. Without it, exists would follow a link left behind
    // and report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "exchange-folders.json.tmp")));
    EXPECT_EQ(contents(temp / "victim"), "untouched");

    // Each change is a new file renamed over the old one: a reader holding the old one keeps it whole.
    ASSERT_EQ(stat(list_file.c_str(), &st), 0);
    // A file rewritten in place would keep its inode number. A replacement is created while the
    // old file still exists, so the two numbers have to differ.
    auto old_inode = st.st_ino;
    ASSERT_TRUE(exchange::exchange_forget(*folders, "zeta"));
    ASSERT_EQ(stat(list_file.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_inode);
    EXPECT_EQ(contents(list_file), "{\n  \"alpha\": \"/srv/x\\\"y\"\n}");

    // Forgetting what is not there still rewrites the list.
    ASSERT_TRUE(exchange::exchange_forget(*folders, "nobody"));
    EXPECT_EQ(contents(list_file), "{\n  \"alpha\": \"/srv/x\\\"y\"\n}");
    ASSERT_TRUE(exchange::exchange_forget(*folders, "alpha"));
    EXPECT_EQ(contents(list_file), "{}");
    EXPECT_EQ(exchange::exchange_forget(*folders, "").error(), "invalid identity id");

    ASSERT_TRUE(folders->set("again", "/a"));
    // Read through a fresh object, so the value must have come from the file and not from the
    // memory of `folders`.
    EXPECT_EQ(load()->get("again"), std::optional<std::string>("/a"));
}

TEST_F(ExchangeFoldersTest, FailedWriteKeepsTheOldFileAndTheChangeInMemory) {
    auto folders = load();
    ASSERT_TRUE(folders->set("one", "/first"));
    auto before = contents(list_file);
    // Takes the name of the temporary file with a folder that is not empty, so the next write
    // fails before the list file itself is touched.
    fs::create_directories(data / "exchange-folders.json.tmp/blocker");  // cannot be unlinked as a file

    auto failed = folders->set("two", "/second");
    ASSERT_FALSE(failed);
    // The system's text for EISDIR, which Linux returns when unlink is called on a folder; other
    // systems may answer with another code.
    EXPECT_EQ(failed.error(), "Is a directory");
    EXPECT_EQ(contents(list_file), before);
    // The change is kept in memory although the call reported failure, so a caller must not take
    // an error to mean that the old value still applies.
    EXPECT_EQ(folders->get("two"), std::optional<std::string>("/second"));

    fs::remove_all(data / "exchange-folders.json.tmp");
    // Each write puts down the whole state. Once the blocker is gone, saving "three" therefore
    // also brings "two" to the disk, without it being set again.
    ASSERT_TRUE(folders->set("three", "/third"));
    auto reloaded = load();
    EXPECT_EQ(reloaded->get("two"), std::optional<std::string>("/second"));
    EXPECT_EQ(reloaded->get("three"), std::optional<std::string>("/third"));
}

TEST_F(ExchangeFoldersTest, ListFileThatIsNotAnObjectOfStringsReadsEmpty) {
    // The file is accepted or dropped as a whole: one member that is not a string, a repeated key
    // or text after the object also discards the valid "a":"x" beside it.
    const char* bad[] = {
        "",
        "not json",
        "[]",
        "\"x\"",
        R"({"a":1})",
        R"({"a":"x","b":null})",
        R"({"a":"x","a":"y"})",
        R"({"a":"x"} trailing)",
        "{\"a\":\"\xff\"}",
    };
    for (const char* text : bad) {
        // Replaces the list that the previous pass wrote, and has to come before load(), which
        // reads the file.
        put(list_file, text);
        auto folders = load();
        EXPECT_EQ(folders->get("a"), std::nullopt) << text;
        // The first change writes only the new state.
        ASSERT_TRUE(folders->set("b", "/new"));
        EXPECT_EQ(contents(list_file), "{\n  \"b\": \"/new\"\n}") << text;
    }
    // A missing list file counts as an empty list, just like an unreadable one.
    fs::remove(list_file);
    EXPECT_EQ(load()->get("b"), std::nullopt);
    // The counterpart to the refused texts: a compact object on one line is read, so the
    // strictness concerns the content and not the layout.
    put(list_file, R"({"a":"/x"})");
    EXPECT_EQ(load()->get("a"), std::optional<std::string>("/x"));
}

TEST_F(ExchangeFoldersTest, RootAndInfoFollowTheFolderOnDisk) {
    auto folders = load();
    EXPECT_EQ(folders->root("me").error(), "No exchange folder is set up.");
    // An identity without a folder is an ordinary state for exchange_get, which answers null,
    // while root() treats the same state as an error.
    EXPECT_EQ(dump(*exchange::exchange_get(*folders, "me")), "null");
    EXPECT_EQ(exchange::exchange_get(*folders, "a\tb").error(), "invalid identity id");

    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    ASSERT_TRUE(folders->set("me", (temp / "link").string()));
    // root() gives the folder the link leads to, while exchange_get below keeps the stored path
    // and takes the name from it, so the name is "link" and not "real".
    EXPECT_EQ(*folders->root("me"), temp / "real");
    EXPECT_EQ(dump(*exchange::exchange_get(*folders, "me")),
              dump(Value{{"name", "link"}, {"path", (temp / "link").string()}, {"available", true}}));

    // The link stays behind and now leads nowhere. The setting is kept and still reported, only
    // with `available` false.
    fs::remove(temp / "real");
    auto gone = (temp / "link").string();
    EXPECT_EQ(folders->root("me").error(), "The exchange folder " + gone + " is not there any more.");
    EXPECT_EQ(dump(*exchange::exchange_get(*folders, "me")),
              dump(Value{{"name", "link"}, {"path", gone}, {"available", false}}));

    // The same link now leads to a regular file, which gets its own message. The message quotes
    // the stored path and not the resolved one.
    put(temp / "real", "a file now");
    EXPECT_EQ(folders->root("me").error(), gone + " is not a folder.");

    // The root has no last part, so its name is empty. Comparing text also pins the order of the
    // members: name, path, available.
    EXPECT_EQ(dump(exchange::info("/")), R"({"name":"","path":"/","available":true})");
    // The closing slash is ignored for the name, which is "x", but kept in the path as given.
    auto missing = (temp / "x").string() + "/";
    EXPECT_EQ(dump(exchange::info(missing)), dump(Value{{"name", "x"}, {"path", missing}, {"available", false}}));
    // The byte FF cannot occur in UTF-8, so the name carries U+FFFD in its place, which is the
    // three bytes EF BF BD.
    EXPECT_EQ(exchange::info("/tmp/a\xff")["name"], "a\xef\xbf\xbd");
}

TEST_F(ExchangeFoldersTest, PickStoresTheCanonicalFolderAndCancelKeepsIt) {
    auto folders = load();
    exchange::PickAnswer next = common::fail("unset");
    // A marker that is not null and is never dereferenced. Finding nullptr here later proves that
    // the picker was called and got the parent handed to show_picker.
    GtkWindow* seen_parent = reinterpret_cast<GtkWindow*>(0x1);
    folders->set_picker([&](GtkWindow* parent, std::function<void(exchange::PickAnswer)> done) {
        seen_parent = parent;
        done(next);
    });
    // Runs the two steps of a pick in order: show_picker delivers the raw answer, then picked()
    // checks it and stores the folder for the identity. Showing the picker alone changes no
    // setting.
    auto pick = [&](exchange::PickAnswer answer) {
        next = std::move(answer);
        std::optional<exchange::PickAnswer> got;
        folders->show_picker(nullptr, [&](exchange::PickAnswer a) { got = std::move(a); });
        EXPECT_TRUE(got.has_value());
        return folders->picked("me", std::move(*got));
    };

    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "via-link");
    auto chosen = pick(std::optional<fs::path>(temp / "via-link"));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(seen_parent, nullptr);
    EXPECT_EQ(dump(*chosen), dump(Value{{"name", "real"}, {"path", (temp / "real").string()}, {"available", true}}));
    EXPECT_EQ(folders->get("me"), std::optional<std::string>((temp / "real").string()));

    // A cancel is a success that holds no folder. It yields null and leaves the earlier choice in
    // place, in contrast to the failures below, which come back as errors.
    auto cancelled = pick(std::optional<fs::path>());
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_EQ(folders->get("me"), std::optional<std::string>((temp / "real").string()));

    EXPECT_EQ(pick(common::fail("the folder picker closed without an answer")).error(),
              "the folder picker closed without an answer");
    // The chosen folder has to exist when the answer is processed; otherwise the system's error is
    // passed on and the stored folder stays.
    EXPECT_EQ(pick(std::optional<fs::path>(temp / "missing")).error(), "No such file or directory");
    EXPECT_EQ(folders->get("me"), std::optional<std::string>((temp / "real").string()));

    // A folder whose path is not UTF-8 is refused rather than stored mangled.
    fs::create_directories(temp / "bad\xff");
    EXPECT_FALSE(pick(std::optional<fs::path>(temp / "bad\xff")));
    EXPECT_EQ(folders->get("me"), std::optional<std::string>((temp / "real").string()));

    // The identity is checked here too, even though the answer itself holds a usable folder.
    EXPECT_EQ(folders->picked("", std::optional<fs::path>(temp / "real")).error(), "invalid identity id");

    // No picker was set on this object. The callback must still be called, and before show_picker
    // returns, with a failure and not with an empty cancel.
    auto bare = load();
    std::optional<exchange::PickAnswer> got;
    bare->show_picker(nullptr, [&](exchange::PickAnswer a) { got = std::move(a); });
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
}

class ExchangeFilesTest : public ::testing::Test {
protected:
    TempFolder temp;
    fs::path folder = temp / "exchange";
    // A sibling of the exchange folder inside the same temporary folder, so "../outside" reaches
    // it from `folder` and a snapshot of `temp` covers both.
    fs::path outside = temp / "outside";

    void SetUp() override {
        fs::create_directories(folder);
        // Nothing else creates `outside`, so this relies on put() making missing parent folders.
        put(outside / "secret", "secret");
    }
    // On failure the error is recorded and a null value returned, so the comparison in the test
    // fails as well and nothing dereferences a failed result.
    Value listed() {
        auto entries = exchange::list(folder);
        EXPECT_TRUE(entries) << entries.error();
        return entries ? *entries : Value();
    }
    // If the read unexpectedly succeeds, the empty string returned matches none of the expected
    // messages, and the test goes on to its next check.
    std::string read_error(std::string_view path) {
        auto got = exchange::read(folder, path);
        EXPECT_FALSE(got) << path;
        return got ? std::string() : got.error();
    }
};

TEST_F(ExchangeFilesTest, ListsTopLevelAndWrittenFilesNewestFirst) {
    put(folder / "old.txt", "o");
    put(folder / ".DS_Store", "hidden");
    put(folder / "ancient.txt", "a");
    // Only files directly in the folder and files directly inside tolvo-out/<id> are listed. This
    // one, direct.txt and too-deep.txt each sit at another depth and must not appear.
    put(folder / "sub/inside.txt", "not listed");
    put(folder / "tolvo-out/direct.txt", "not listed");
    put(folder / "tolvo-out/id1/report.pdf", "pdf!");
    put(folder / "tolvo-out/id1/deeper/too-deep.txt", "not listed");
    // Links are left out at both listed depths, even though these lead to a regular file.
    fs::create_symlink(outside / "secret", folder / "link.txt");
    fs::create_symlink(outside / "secret", folder / "tolvo-out/id1/link.txt");
    // The times are set after all the writing, since a write would renew them. Here 1000 s and
    // 999,999,999 ns must give 1000999 ms: the rest is cut off, not rounded up to 1001000.
    set_mtime(folder / "old.txt", 1'000, 999'999'999);
    set_mtime(folder / ".DS_Store", 3'000);
    // A time before 1970 is reported as 0 and not as -5000, which also puts the file last.
    set_mtime(folder / "ancient.txt", -5);
    set_mtime(folder / "tolvo-out/id1/report.pdf", 2'000);

    EXPECT_EQ(dump(listed()), dump(Value::parse(R"([
        {"path":".DS_Store","size":6,"modifiedMs":3000000,"byTolvo":false},
        {"path":"tolvo-out/id1/report.pdf","size":4,"modifiedMs":2000000,"byTolvo":true},
        {"path":"old.txt","size":1,"modifiedMs":1000999,"byTolvo":false},
        {"path":"ancient.txt","size":1,"modifiedMs":0,"byTolvo":false}])")));
}

TEST_F(ExchangeFilesTest, EqualTimesKeepTheDirectorysOrder) {
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        put(folder / name, name);
        set_mtime(folder / name, 500);
    }
    // The order in which a directory yields its entries is unspecified, so the expected order is
    // read from the folder itself. With all times equal, the sort has to keep that order.
    std::vector<std::string> directory_order;
    for (const auto& entry : fs::directory_iterator(folder)) directory_order.push_back(entry.path().filename());
    std::vector<std::string> listed_order;
    for (const auto& entry : listed()) listed_order.push_back(entry["path"].get<std::string>());
    EXPECT_EQ(listed_order, directory_order);
}

TEST_F(ExchangeFilesTest, ReadsFilesAndLinksThatStayInside) {
    put(folder / "docs/a.txt", "hello");
    fs::create_symlink("docs/a.txt", folder / "alias.txt");
    // An absolute target is accepted as well, because it resolves to a place below the folder.
    fs::create_symlink(folder / "docs", folder / "docs-abs");
    auto got = exchange::read(folder, "docs\\a.txt");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "a.txt");
    EXPECT_EQ(got->bytes, "hello");
    auto via_link = exchange::read(folder, "alias.txt");
    ASSERT_TRUE(via_link) << via_link.error();
    // The name comes from the requested path and not from the target of the link, which is a.txt.
    EXPECT_EQ(via_link->name, "alias.txt");
    EXPECT_EQ(via_link->bytes, "hello");
    auto via_absolute = exchange::read(folder, "docs-abs/a.txt");
    ASSERT_TRUE(via_absolute) << via_absolute.error();
    EXPECT_EQ(via_absolute->bytes, "hello");

    // This message quotes the parts joined again, so the doubled separator is gone.
    EXPECT_EQ(read_error("docs//missing.txt"), "There is no \"docs/missing.txt\" in the exchange folder.");
    // Going on below a regular file is reported like a missing file, not as an error of its own.
    EXPECT_EQ(read_error("docs/a.txt/x"), "There is no \"docs/a.txt/x\" in the exchange folder.");
    // The closing separator is dropped when the path is split, so this names the folder "docs"
    // itself; the message still quotes the path as it was sent.
    EXPECT_EQ(read_error("docs/"), "\"docs/\" is not a file.");
}

TEST_F(ExchangeFilesTest, EveryWayOutIsRefused) {
    fs::create_symlink(outside / "secret", folder / "abs-link");
    fs::create_symlink("../outside/secret", folder / "up-link");
    fs::create_symlink(outside, folder / "out-dir");
    fs::create_directories(folder / "deep");
    // Resolved from inside "deep": the first step up reaches the exchange folder, the second its
    // parent, so the link ends at `outside`.
    fs::create_symlink("../../outside", folder / "deep/up2");
    // Begins with the folder's path as text, but names a sibling folder.
    fs::create_symlink(temp.path().string() + "/exchange-other/x", folder / "prefix-trick");
    // The target exists, so a comparison of bare text prefixes would let the read succeed.
    // Containment has to be decided on whole parts: "exchange-other" is not "exchange".
    put(temp / "exchange-other/x", "sibling");

    for (const char* path : {"abs-link", "up-link", "out-dir/secret", "deep/up2/secret", "prefix-trick"}) {
        EXPECT_EQ(read_error(path), "The path leads out of the exchange folder.") << path;
    }
    // The folder's own ways out never get as far as the disk.
    EXPECT_EQ(read_error("../outside/secret"), "Invalid path segment \"..\".");
    EXPECT_EQ(read_error(outside.string() + "/secret"), "Use a path relative to the exchange folder.");
    EXPECT_EQ(read_error("..\\outside\\secret"), "Invalid path segment \"..\".");
}

// A folder checked as real and then swapped for a link to outside before the open: the walk opens every part with
// O_NOFOLLOW from the folder's descriptor, so it sees the link and refuses it.
TEST_F(ExchangeFilesTest, FolderSwappedForALinkIsRefused) {
    put(folder / "sub/f.txt", "inside");
    // The same name exists outside, so following the link would return "outside" and could not
    // pass for a missing file.
    put(outside / "f.txt", "outside");
    ASSERT_TRUE(exchange::read(folder, "sub/f.txt"));
    fs::rename(folder / "sub", folder / "sub-moved");
    fs::create_symlink(outside, folder / "sub");
    EXPECT_EQ(read_error("sub/f.txt"), "The path leads out of the exchange folder.");

    put(folder / "tolvo-out/id/first.txt", "1");
    fs::rename(folder / "tolvo-out/id", folder / "tolvo-out/id-moved");
    fs::create_symlink(outside, folder / "tolvo-out/id");
    EXPECT_EQ(exchange::write(folder, "tolvo-out/id/new.txt", "x").error(), "\"id\" is not a plain folder.");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_F(ExchangeFilesTest, ReadLimitIsFiftyMebibytes) {
    // Creates an empty file and stretches it to the wanted size, which fills it with zero bytes
    // without writing them out.
    auto sized = [&](const char* name, std::uint64_t size) {
        std::ofstream(folder / name).close();
        fs::resize_file(folder / name, size);
    };
    // The limit is inclusive: a file of exactly read_limit bytes is read in full, one byte more is
    // refused.
    sized("exact.bin", exchange::read_limit);
    sized("over.bin", exchange::read_limit + 1);
    auto exact = exchange::read(folder, "exact.bin");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes.size(), exchange::read_limit);
    EXPECT_EQ(read_error("over.bin"), "\"over.bin\" is larger than 50 MB.");
    // The path rules come before the size check, so a file known to be too large still gets the
    // message about its path.
    EXPECT_EQ(read_error("./over.bin"), "Invalid path segment \".\".");
    EXPECT_EQ(read_error("\\over.bin"), "Use a path relative to the exchange folder.");
    EXPECT_EQ(read_error("over.bin/"), "\"over.bin/\" is larger than 50 MB.");  // quoted as sent
}

// The size seen when a file was opened does not bound what is read: a file that grows past the limit afterwards is
// refused after reading at most one byte past it.
TEST_F(ExchangeFilesTest, FileGrowingPastTheLimitIsNotReadPastIt) {
    put(folder / "growing.bin", std::string(16, 'a'));
    common::Fd fd(::open((folder / "growing.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    ASSERT_EQ(st.st_size, 16);  // within a limit of 16 when checked
    {
        std::ofstream more(folder / "growing.bin", std::ios::binary | std::ios::app);
        // Adds 1,048,576 bytes after the size was checked, for a total of 1,048,592.
        more << std::string(1 << 20, 'b');
    }
    auto read = exchange::detail::read_capped(fd.get(), 16);
    ASSERT_TRUE(read) << read.error();
    // Too large is a successful call with no content, which keeps it apart from a read that
    // failed.
    EXPECT_FALSE(read->has_value());
    // The 17th byte is needed: after 16 bytes alone, a file of exactly 16 could not be told from a
    // longer one.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 17);  // one byte past the limit, nothing more

    // A fresh descriptor starts at offset 0, while the old one already stands at 17 and would miss
    // the beginning.
    fd = common::Fd(::open((folder / "growing.bin").c_str(), O_RDONLY | O_CLOEXEC));
    auto whole = exchange::detail::read_capped(fd.get(), 1 << 21);
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ((*whole)->size(), 16u + (1u << 20));
}

TEST_F(ExchangeFilesTest, WritesNewFilesOnlyBelowTolvoOut) {
    // Backslashes and doubled separators are split as for reading, and both missing folders,
    // tolvo-out and id1, are made on the way.
    ASSERT_TRUE(exchange::write(folder, "tolvo-out\\id1//report.txt", "first"));
    EXPECT_TRUE(fs::is_directory(folder / "tolvo-out/id1"));
    EXPECT_EQ(contents(folder / "tolvo-out/id1/report.txt"), "first");
    // A write only ever creates: an existing name is an error and its content stays.
    EXPECT_EQ(exchange::write(folder, "tolvo-out/id1/report.txt", "second").error(), "File exists");
    EXPECT_EQ(contents(folder / "tolvo-out/id1/report.txt"), "first");
    ASSERT_TRUE(exchange::write(folder, "tolvo-out/other-id/empty", ""));
    EXPECT_EQ(contents(folder / "tolvo-out/other-id/empty"), "");
    // A link planted under the new file's name is not written through.
    fs::create_symlink(outside / "secret", folder / "tolvo-out/id1/planted");
    EXPECT_EQ(exchange::write(folder, "tolvo-out/id1/planted", "x").error(), "File exists");
    EXPECT_EQ(contents(outside / "secret"), "secret");
}

TEST_F(ExchangeFilesTest, LinkedOrFileTolvoOutIsNotAPlainFolder) {
    fs::create_directories(temp / "elsewhere");
    fs::create_symlink(temp / "elsewhere", folder / "tolvo-out");
    EXPECT_EQ(exchange::write(folder, "tolvo-out/id/x", "x").error(), "\"tolvo-out\" is not a plain folder.");
    // The refusal comes before anything is made, so not even the "id" folder appears behind the
    // link.
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
    // Removes the link itself and leaves "elsewhere" alone. The put() below then makes a real
    // tolvo-out, which moves the obstacle one level down to "id".
    fs::remove(folder / "tolvo-out");
    put(folder / "tolvo-out/id", "a file");
    EXPECT_EQ(exchange::write(folder, "tolvo-out/id/x", "x").error(), "\"id\" is not a plain folder.");
}

TEST_F(ExchangeFilesTest, RemovesWholeIdFoldersOnly) {
    put(folder / "tolvo-out/id1/a.txt", "a");
    put(folder / "tolvo-out/id1/nested/b.txt", "b");
    // The removal has to delete this link as an entry and not descend into it, or the secret
    // outside would be lost.
    fs::create_symlink(outside, folder / "tolvo-out/id1/link-out");
    ASSERT_TRUE(exchange::remove(folder, "tolvo-out/id1"));
    EXPECT_FALSE(fs::exists(folder / "tolvo-out/id1"));
    EXPECT_EQ(contents(outside / "secret"), "secret");
    // Removing a folder that does not exist succeeds, so a caller may repeat a removal.
    ASSERT_TRUE(exchange::remove(folder, "tolvo-out/never-there"));

    // An <id> that is a link is not a folder of ours: nothing is removed, here or there.
    fs::create_symlink(outside, folder / "tolvo-out/linked");
    // Success does not mean that the name is gone: a link in the place of an id folder is left
    // standing without an error.
    ASSERT_TRUE(exchange::remove(folder, "tolvo-out/linked"));
    EXPECT_TRUE(fs::is_symlink(folder / "tolvo-out/linked"));
    EXPECT_EQ(contents(outside / "secret"), "secret");

    // A "tolvo-out" that leads out is refused.
    fs::remove_all(folder / "tolvo-out");
    // Gives the link a real folder to lead to, so a removal that followed it would find something
    // to delete.
    fs::create_directories(outside / "id");
    fs::create_symlink(outside, folder / "tolvo-out");
    EXPECT_EQ(exchange::remove(folder, "tolvo-out/id").error(), "The path leads out of the exchange folder.");
    EXPECT_TRUE(fs::is_directory(outside / "id"));
}

// Every refused write or remove leaves every file as it was.
TEST_F(ExchangeFilesTest, RefusedWritesAndRemovesChangeNothing) {
    put(folder / "mine.txt", "user file");
    put(folder / "tolvo-out/id1/a.txt", "a");
    fs::create_symlink(outside, folder / "escape");
    // Taken after all the setup and over the whole temporary folder, so a change in `outside`
    // would show as well as one in the exchange folder.
    auto before = snapshot(temp.path());
    struct Case {
        bool write;
        const char* path;
        const char* error;
    };
    // The rules on the path itself apply first, so "tolvo-out/../x" and "a/b/c/d/e" get the
    // message about the path and not the one about the place. The place is compared by exact case,
    // hence the refusal of "Tolvo-Out". Only "tolvo-out/id1/a.txt" passes every path rule for a
    // write, and it fails because the file exists.
    const Case cases[] = {
        {true, "mine.txt", "Tolvo writes only below tolvo-out/<id>/."},
        {true, "tolvo-out/x.txt", "Tolvo writes only below tolvo-out/<id>/."},
        {true, "tolvo-out/id1/sub/x.txt", "Tolvo writes only below tolvo-out/<id>/."},
        {true, "Tolvo-Out/id1/x.txt", "Tolvo writes only below tolvo-out/<id>/."},
        {true, "escape/id/x.txt", "Tolvo writes only below tolvo-out/<id>/."},
        {true, "tolvo-out/../x", "Invalid path segment \"..\"."},
        {true, "/tolvo-out/id1/x", "Use a path relative to the exchange folder."},
        {true, "tolvo-out/id1/a.txt", "File exists"},
        {true, "tolvo-out/id1/b:c", "Invalid path segment \"b:c\"."},
        {false, "mine.txt", "Tolvo removes only tolvo-out/<id> folders."},
        {false, "tolvo-out", "Tolvo removes only tolvo-out/<id> folders."},
        {false, "tolvo-out/id1/a.txt", "Tolvo removes only tolvo-out/<id> folders."},
        {false, "tolvo-out/..", "Invalid path segment \"..\"."},
        {false, "", "The path is empty."},
        {false, "a/b/c/d/e", "The path is nested too deeply."},
    };
    for (const auto& c : cases) {
        auto done = c.write ? exchange::write(folder, c.path, "new") : exchange::remove(folder, c.path);
        ASSERT_FALSE(done) << c.path;
        EXPECT_EQ(done.error(), c.error) << c.path;
    }
    // Compared once after all the cases, so a difference shows that some case changed the tree but
    // not which one.
    EXPECT_EQ(snapshot(temp.path()), before);
}

}  // namespace
