// app_files_test.cpp — the application file area on real temporary folders: each operation's main path and
// failure texts, the path rule, strict arguments, and the descriptor walk that keeps every request inside the area.
#include "store/app_files.h"

#include "temp_folder.h"
#include "tree_snapshot.h"

#include "common/beneath.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

using common::json::Value;
using testing_support::contents;
using testing_support::put;
using testing_support::snapshot;
using testing_support::TempFolder;
namespace fs = std::filesystem;

// A bad text marks the test failed but does not stop it, because an ASSERT cannot be used in a
// function that returns a value. The caller then goes on with a default Value.
Value parse(const std::string& text) {
    auto value = common::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

// GoogleTest builds a new fixture object for each test, so no file and no open descriptor carries
// over from one test to the next. The order of the members matters: `root` is computed from `temp`
// and `files` is built from `root`, and destruction runs the other way, so `files` goes before the
// folder it works in.
class AppFilesTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Just a path at this point: neither this line nor the AppFiles constructor makes the folder,
    // which lets tests check when it first appears.
    fs::path root = temp / "AppFiles";
    app_files::AppFiles files{root};

    Result<std::pair<Value, std::string>> call(const std::string& header, std::string_view body = {}) {
        return files.call(parse(header), body);
    }
    // The reply of a call that must succeed: its header as JSON text and its body.
    std::pair<std::string, std::string> ok(const std::string& header, std::string_view body = {}) {
        auto reply = call(header, body);
        // The streamed `reply.error()` is evaluated only when the check fails, so a good reply is
        // not asked for an error.
        EXPECT_TRUE(reply) << header << ": " << reply.error();
        // Keeps the next line from reading a value that is not there. The empty header returned
        // here also differs from "null", so a caller that compares it fails too.
        if (!reply) return {};
        return {common::json::dump(reply->first), reply->second};
    }
    // Gives the error text of a call that must fail. If the call succeeds, the result is an empty
    // string, which matches none of the expected texts.
    std::string error(const std::string& header, std::string_view body = {}) {
        auto reply = call(header, body);
        EXPECT_FALSE(reply) << header;
        return reply ? std::string() : reply.error();
    }
};

TEST_F(AppFilesTest, WritesInPiecesAtOffsetsAndReadsRanges) {
    EXPECT_FALSE(fs::exists(root));  // made on demand, not before
    EXPECT_EQ(ok(R"({"op":"create","path":"a/b/c.bin","size":10})").first, "null");
    EXPECT_TRUE(fs::is_directory(root / "a/b"));
    EXPECT_EQ(contents(root / "a/b/c.bin"), std::string(10, '\0'));

    // Four bytes at offset 8 end at 12, past the created length of 10: the file grows, so "size"
    // is no upper limit. The lower piece is written afterwards, which shows that pieces may come
    // in any order.
    EXPECT_EQ(ok(R"({"op":"write","path":"a/b/c.bin","at":8})", "WXYZ").first, "null");
    EXPECT_EQ(ok(R"({"op":"write","path":"a/b/c.bin","at":0})", "ab").first, "null");
    EXPECT_EQ(ok(R"({"op":"finish","path":"a/b/c.bin"})").first, "null");
    // Bytes 0 to 1 are "ab", bytes 2 to 7 are the zeros left by "create", and bytes 8 to 11 are
    // "WXYZ": 12 in all.
    std::string whole = std::string("ab") + std::string(6, '\0') + "WXYZ";
    EXPECT_EQ(contents(root / "a/b/c.bin"), whole);

    struct Case {
        const char* header;
        std::string body;
    };
    // A range that runs past the end is cut short: offset 10 with length 100 gives the two bytes
    // left of 12. A start at or beyond the end gives an empty body and no error. The largest
    // offset is 2^64 - 1, where adding the length 5 in 64 bits would wrap round to 4, inside the
    // file.
    const Case reads[] = {
        {R"({"op":"read","path":"a/b/c.bin","offset":0,"length":100})", whole},
        {R"({"op":"read","path":"a/b/c.bin","offset":8,"length":2})", "WX"},
        {R"({"op":"read","path":"a/b/c.bin","offset":10,"length":100})", "YZ"},
        {R"({"op":"read","path":"a/b/c.bin","offset":12,"length":5})", ""},
        {R"({"op":"read","path":"a/b/c.bin","offset":18446744073709551615,"length":5})", ""},
        {R"({"op":"read","path":"a/b/c.bin","offset":3,"length":0})", ""},
        {R"({"op":"read","path":"a/./b/c.bin","offset":0,"length":2})", "ab"},  // "." names the same folder
    };
    for (const auto& c : reads) {
        auto [header, body] = ok(c.header);
        EXPECT_EQ(header, "null") << c.header;
        EXPECT_EQ(body, c.body) << c.header;
    }
    // These are the system's own texts, passed on without the "app files: " prefix.
    EXPECT_EQ(error(R"({"op":"read","path":"a/b/none","offset":0,"length":1})"), "No such file or directory");
    EXPECT_EQ(error(R"({"op":"read","path":"a/b","offset":0,"length":1})"), "Is a directory");

    put(root / "empty", "");
    EXPECT_EQ(ok(R"({"op":"size","path":"a/b/c.bin"})").first, "12");
    EXPECT_EQ(ok(R"({"op":"size","path":"empty"})").first, "0");
    // Where "read" fails on a folder or a missing file, "size" answers null for both, so a caller
    // can use it to ask whether a file is there.
    EXPECT_EQ(ok(R"({"op":"size","path":"a/b"})").first, "null");
    EXPECT_EQ(ok(R"({"op":"size","path":"missing"})").first, "null");
}

TEST_F(AppFilesTest, OpenFilesLiveFromCreateUntilFinishAbortOrRemoveDir) {
    const char* write = R"({"op":"write","path":"f.bin","at":0})";
    EXPECT_EQ(error(write, "x"), "app files: not open");
    // Finishing or aborting a path that is not open succeeds, so a caller may repeat either one
    // without harm.
    EXPECT_EQ(ok(R"({"op":"finish","path":"f.bin"})").first, "null");  // never opened
    EXPECT_EQ(ok(R"({"op":"abort","path":"never.bin"})").first, "null");

    ok(R"({"op":"create","path":"f.bin","size":1})");
    ok(write, "x");
    ok(R"({"op":"finish","path":"f.bin"})");
    // The file still exists here, but "write" needs the entry that "create" made and "finish"
    // dropped; it does not reopen a file by its path.
    EXPECT_EQ(error(write, "y"), "app files: not open");
    EXPECT_EQ(contents(root / "f.bin"), "x");

    ok(R"({"op":"create","path":"g.bin","size":4})");
    ok(R"({"op":"abort","path":"g.bin"})");
    EXPECT_FALSE(fs::exists(root / "g.bin"));
    EXPECT_EQ(error(R"({"op":"write","path":"g.bin","at":0})", "y"), "app files: not open");

    // A second create truncates and replaces the handle.
    ok(R"({"op":"create","path":"f.bin","size":2})");
    // The file held "x" from the earlier round. Setting a new length without truncating first
    // would have left that byte in place.
    EXPECT_EQ(contents(root / "f.bin"), std::string(2, '\0'));

    // removeDir closes what lies inside the folder (component-wise), nothing beside it.
    ok(R"({"op":"create","path":"a/b/c.bin","size":1})");
    // "ab" begins with the same letter as the folder "a" removed next. A plain text prefix test
    // would close this file as well; the write to it below shows that its descriptor survived.
    ok(R"({"op":"create","path":"ab/c.bin","size":1})");
    // A trailing "/" is accepted in "dir", unlike in "path", where "keep/file/" is refused.
    EXPECT_EQ(ok(R"({"op":"removeDir","dir":"a/"})").first, "null");
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(error(R"({"op":"write","path":"a/b/c.bin","at":0})", "z"), "app files: not open");
    ok(R"({"op":"write","path":"ab/c.bin","at":0})", "z");
    EXPECT_EQ(ok(R"({"op":"removeDir","dir":"a"})").first, "null");  // already gone

    ok(R"({"op":"remove","path":"ab/c.bin"})");
    EXPECT_FALSE(fs::exists(root / "ab/c.bin"));
    EXPECT_EQ(error(R"({"op":"write","path":"ab/c.bin","at":0})", "z"), "app files: not open");
    EXPECT_EQ(ok(R"({"op":"remove","path":"ab/c.bin"})").first, "null");
    EXPECT_EQ(ok(R"({"op":"remove","path":"no/such/file"})").first, "null");
    // The two removals do not stand in for each other: "remove" refuses a folder and "removeDir"
    // refuses a plain file.
    EXPECT_EQ(error(R"({"op":"remove","path":"ab"})"), "Is a directory");
    EXPECT_EQ(error(R"({"op":"removeDir","dir":"f.bin"})"), "Not a directory");
}

TEST_F(AppFilesTest, ListsDepthFirstWithoutFollowingLinks) {
    EXPECT_EQ(ok(R"({"op":"list","dir":"docs"})").first, "[]");  // no area folder yet
    put(root / "docs/x/one.txt", "1");
    put(root / "docs/two.txt", "22");
    fs::create_directories(root / "docs/empty");
    fs::create_symlink("x", root / "docs/link");

    // The trailing slashes are dropped before the entry paths are put together, so they start with
    // "docs/" and not "docs//".
    auto listed = parse(ok(R"({"op":"list","dir":"docs//"})").first);
    // Collected in a map because the order in which a folder yields its entries is up to the file
    // system.
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& entry : listed) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test on the dumped text. It has to stop the test on failure, since the next line reads
        // both fields.
        ASSERT_EQ(common::json::dump(entry).rfind("{\"path\":", 0), 0u);  // "path" first, then "size"
        sizes[entry["path"].get<std::string>()] = entry["size"].get<std::uint64_t>();
    }
    // "docs/empty" is absent because folders get no entry of their own. The link's size is the
    // length of its target text "x", one byte, and x/one.txt is not listed a second time through
    // it.
    std::map<std::string, std::uint64_t> expected = {
        {"docs/x/one.txt", 1}, {"docs/two.txt", 2}, {"docs/link", 1}};  // a link counts as a file, its own size
    EXPECT_EQ(sizes, expected);

    EXPECT_EQ(ok(R"({"op":"list","dir":"nothing/here"})").first, "[]");
    EXPECT_EQ(error(R"({"op":"list","dir":"docs/two.txt"})"), "Not a directory");
    EXPECT_EQ(error(R"({"op":"list","dir":""})"), R"(app files: invalid path "")");
    // Stripping the slashes leaves nothing, so the message quotes the empty path and not the "///"
    // that was sent.
    EXPECT_EQ(error(R"({"op":"list","dir":"///"})"), R"(app files: invalid path "")");
}

TEST_F(AppFilesTest, FreeAnswersTheFileSystemsFreeBytes) {
    auto [header, body] = ok(R"({"op":"free"})");
    // The amount changes from moment to moment, so only its kind is checked: an unsigned whole
    // number.
    EXPECT_TRUE(parse(header).is_number_unsigned()) << header;
    EXPECT_TRUE(fs::is_directory(root));
    // The free function does not make the folder it is asked about; the "free" operation did that
    // for the area above.
    EXPECT_EQ(app_files::free_bytes(temp / "missing"), std::nullopt);
}

// Refused requests: the texts, and not one file touched by any of them.
TEST_F(AppFilesTest, RefusedRequestsChangeNothing) {
    // Left open on purpose, so that the "write" cases below are refused for their bad "at" and not
    // because the file is not open.
    ok(R"({"op":"create","path":"keep/open.bin","size":3})");
    put(root / "keep/file", "data");
    // Covers the whole temporary folder and not just the area, so a file made beside it, such as
    // ../escape.bin, would show up too.
    auto before = snapshot(temp.path());

    struct Case {
        const char* header;
        const char* error;
    };
    // A number of the wrong kind is reported like an absent one: -1, 1.0, 1e2 and "1" are all
    // refused, even where the value is whole. The headers are raw strings, so escapes reach the
    // JSON parser: "keep\\file" holds one backslash, which the error text escapes again when it
    // quotes the path, while the accented letter comes back as plain UTF-8.
    const Case cases[] = {
        {R"({})", "app files: missing op"},
        {R"(null)", "app files: missing op"},
        {R"([{"op":"remove"}])", "app files: missing op"},
        {R"({"op":7,"path":"keep/file"})", "app files: missing op"},
        {R"({"op":"delete","path":"keep/file"})", "app files: unknown op delete"},
        {R"({"op":"Remove","path":"keep/file"})", "app files: unknown op Remove"},
        {R"({"op":"remove"})", "app files: missing path"},
        {R"({"op":"remove","path":["keep","file"]})", "app files: missing path"},
        {R"({"op":"removeDir","path":"keep"})", "app files: missing dir"},
        {R"({"op":"create","path":"keep/file","size":-1})", "app files: missing size"},
        {R"({"op":"create","path":"keep/file","size":1.0})", "app files: missing size"},
        {R"({"op":"create","path":"keep/file","size":"1"})", "app files: missing size"},
        {R"({"op":"create","path":"keep/file"})", "app files: missing size"},
        {R"({"op":"write","path":"keep/open.bin","at":-3})", "app files: missing at"},
        {R"({"op":"write","path":"keep/open.bin","at":0.5})", "app files: missing at"},
        {R"({"op":"read","path":"keep/file","offset":"0","length":1})", "app files: missing offset"},
        {R"({"op":"read","path":"keep/file","offset":0,"length":1e2})", "app files: missing length"},
        {R"({"op":"remove","path":""})", R"(app files: invalid path "")"},
        {R"({"op":"remove","path":"/keep/file"})", R"(app files: invalid path "/keep/file")"},
        {R"({"op":"remove","path":"keep/../keep/file"})", R"(app files: invalid path "keep/../keep/file")"},
        {R"({"op":"remove","path":".."})", R"(app files: invalid path "..")"},
        {R"({"op":"remove","path":"./keep/file"})", R"(app files: invalid path "./keep/file")"},
        {R"({"op":"remove","path":"."})", R"(app files: invalid path ".")"},
        {R"({"op":"remove","path":"keep//file"})", R"(app files: invalid path "keep//file")"},
        {R"({"op":"remove","path":"keep/file/"})", R"(app files: invalid path "keep/file/")"},
        {R"({"op":"remove","path":"keep\\file"})", R"(app files: invalid path "keep\\file")"},
        {R"({"op":"remove","path":"keep/fi le"})", R"(app files: invalid path "keep/fi le")"},
        {R"({"op":"remove","path":"keep/fil\u00e9"})", "app files: invalid path \"keep/fil\xc3\xa9\""},
        {R"({"op":"remove","path":"c:file"})", R"(app files: invalid path "c:file")"},
        {R"({"op":"remove","path":"keep/\tfile"})", R"(app files: invalid path "keep/\tfile")"},
        {R"({"op":"remove","path":"keep/\"file"})", R"(app files: invalid path "keep/\"file")"},
        {R"({"op":"removeDir","dir":"../AppFiles"})", R"(app files: invalid path "../AppFiles")"},
        {R"({"op":"create","path":"../escape.bin","size":1})", R"(app files: invalid path "../escape.bin")"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.header), c.error) << c.header;
    EXPECT_EQ(snapshot(temp.path()), before);
}

// Links inside the area may lead anywhere inside it; a link that leads out is refused by every operation, and
// the files outside stay as they were.
TEST_F(AppFilesTest, LinksThatLeadOutAreRefused) {
    put(temp / "outside/secret", "secret");
    put(root / "real/inside.txt", "inside");
    fs::create_symlink("real", root / "alias");                           // relative, stays inside
    fs::create_symlink(root / "real", root / "absolute");                 // absolute, names a place inside
    fs::create_symlink(temp / "outside", root / "out");                   // absolute, outside
    fs::create_symlink("../outside", root / "up");                        // climbs out
    // The target is resolved from the folder that holds the link: the first ".." goes from "real"
    // to the area's folder, and the second one leaves it.
    fs::create_symlink("../../outside/secret", root / "real/file-link");  // a file link that climbs out
    auto before = snapshot(temp.path());

    EXPECT_EQ(ok(R"({"op":"read","path":"alias/inside.txt","offset":0,"length":99})").second, "inside");
    EXPECT_EQ(ok(R"({"op":"read","path":"absolute/inside.txt","offset":0,"length":99})").second, "inside");
    // Six bytes is the size of the file reached through the link, not of a link.
    EXPECT_EQ(ok(R"({"op":"size","path":"alias/inside.txt"})").first, "6");

    // The "create" cases with size 0 would empty the outside file if the link were followed, which
    // the snapshot below would show. In "up/x" the link is in the middle of the path, so it has to
    // be followed and is refused, whereas "removeDir" on "out" itself, further down, takes away
    // the link.
    const char* refused[] = {
        R"({"op":"read","path":"out/secret","offset":0,"length":99})",
        R"({"op":"read","path":"up/secret","offset":0,"length":99})",
        R"({"op":"read","path":"real/file-link","offset":0,"length":99})",
        R"({"op":"list","dir":"out"})",
        R"({"op":"create","path":"out/new.bin","size":1})",
        R"({"op":"create","path":"up/secret","size":0})",
        R"({"op":"create","path":"real/file-link","size":0})",
        R"({"op":"remove","path":"out/secret"})",
        R"({"op":"removeDir","dir":"up/x"})",
    };
    for (const char* header : refused) {
        auto text = error(header);
        EXPECT_EQ(text.rfind("app files: path \"", 0), 0u) << header << ": " << text;
        EXPECT_NE(text.find("\" leads out of the file area"), std::string::npos) << text;
    }
    // "size" gives no error for a path that leads out: the answer is null, the same as for a
    // missing file.
    EXPECT_EQ(ok(R"({"op":"size","path":"out/secret"})").first, "null");
    EXPECT_EQ(snapshot(temp.path()), before);

    // Removing a link removes the link, never what it points to.
    ok(R"({"op":"removeDir","dir":"out"})");
    ok(R"({"op":"remove","path":"real/file-link"})");
    EXPECT_EQ(contents(temp / "outside/secret"), "secret");
    // `symlink_status` looks at the link itself. A plain `exists` on the path would follow a link
    // that was still there and report on the outside folder instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "out")));
}

// A folder on the path replaced by a link to outside after the request was checked: the walk holds descriptors,
// so the open reaches the original file or fails, never the file outside.
TEST_F(AppFilesTest, LinkSwappedInMidPathIsNotFollowed) {
    namespace beneath = common::beneath;
    put(root / "a/b.bin", "inside");
    put(temp / "outside/b.bin", "outside");

    auto area = beneath::open_root(root);
    ASSERT_TRUE(area);
    std::vector<std::string> parts = {"a", "b.bin"};
    // Resolved before the swap: the node now holds a descriptor of the folder "a", and the steps
    // below change what that name stands for.
    auto node = beneath::walk(*area, parts);
    ASSERT_TRUE(node);

    // A descriptor stays with its folder through a rename, so opening "b.bin" from it reaches
    // a-moved/b.bin, although the path a/b.bin now leads to the outside file. The two files differ
    // in content, so the bytes read tell which one was opened.
    fs::rename(root / "a", root / "a-moved");
    fs::create_symlink(temp / "outside", root / "a");
    auto opened = beneath::open_node(*node, O_RDONLY);
    ASSERT_TRUE(opened);
    char buf[16] = {};
    auto n = ::read(opened->get(), buf, sizeof buf);
    // A failed read returns -1, which would become a huge length if it were converted without the
    // check.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "inside");

    // The last part itself swapped for a link: O_NOFOLLOW refuses it.
    auto again = beneath::walk(*area, std::vector<std::string>{"a-moved", "b.bin"});
    ASSERT_TRUE(again);
    // The file has to go first, because a link cannot be created under a name that is still taken.
    fs::remove(root / "a-moved/b.bin");
    fs::create_symlink(temp / "outside/b.bin", root / "a-moved/b.bin");
    auto refused = beneath::open_node(*again, O_RDONLY);
    ASSERT_FALSE(refused);
    // ELOOP is what the system reports when O_NOFOLLOW meets a link as the last part of the path.
    EXPECT_EQ(refused.error().value(), ELOOP);

    // And through the operations: the swapped-in link now leads out and is refused.
    auto text = error(R"({"op":"read","path":"a/b.bin","offset":0,"length":99})");
    EXPECT_EQ(text, R"(app files: path "a/b.bin" leads out of the file area)");
    // "create" must refuse the path before it opens anything for writing: with size 0 it would
    // otherwise empty the outside file, which the last check reads back.
    EXPECT_EQ(error(R"({"op":"create","path":"a/b.bin","size":0})"), text);
    EXPECT_EQ(contents(temp / "outside/b.bin"), "outside");
}

}  // namespace
