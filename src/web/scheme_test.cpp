/*
 * Sends requests straight to the scheme's handler and checks the status, body and headers of its
 * answers. The fixture writes a small build into a temporary folder, with a file beside it that
 * must not be served and links that lead out of the build or stay within it. Its tests go through
 * `get`, which wraps that folder as the active build. The needs-update tests use no folder: they
 * pass the other kind of web root or fill the page directly.
 */
#include "web/scheme.h"

#include "temp_folder.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using testing_support::put;

class SchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        build_ = root_ / "build";
        fs::create_directories(build_ / "assets");
        fs::create_directories(build_ / "docs");
        put(build_ / "index.html", "<p>entry</p>");
        put(build_ / "assets/app.css", "body{}");
        // Below a subfolder this name is served like other files; at the top of the build it is
        // refused, as the table below checks.
        put(build_ / "assets/sw.js", "sw");
        put(build_ / "docs/index.html", "<p>docs</p>");
        put(build_ / "IMAGE.SVG", "<svg/>");
        put(build_ / "pic.png", "png");
        put(build_ / "blob.zzunknownzz", "?");
        put(root_ / "secret.txt", "secret");
        fs::create_symlink(root_ / "secret.txt", build_ / "leak.txt");
        // Leads to the parent of the build, so `outside/secret.txt` names a file that exists and
        // its 403 cannot stem from a missing one.
        fs::create_symlink(root_, build_ / "outside");
        fs::create_symlink(build_ / "assets/app.css", build_ / "alias.css");
    }

    platform::Response get(const std::string& uri, const std::string& method = "GET") {
        return scheme::handle(ota::Build{build_, "1", 1, ota::BuildSource::Bundled}, {method, uri, {}, {}});
    }
    testing_support::TempFolder temp_{"tolvo-scheme"};
    fs::path root_, build_;
};

TEST_F(SchemeTest, ServesFilesFoldersAndTheSinglePageFallback) {
    struct Case {
        const char* uri;
        int status;
        const char* body;
        const char* type;
    };
    // A missing name with an extension (`assets/app.js`) is a 404, one without
    // (`settings/profile`) gets the entry page. `assets/` exists but has no `index.html`, and is a
    // 404 rather than a fallback. The port in `app:8080` is ignored, the empty segment in
    // `assets//app.css` is skipped, and `tolvo:index.html` has no authority and so no host to
    // match.
    const Case cases[] = {
        {"tolvo://app/", 200, "<p>entry</p>", "text/html; charset=utf-8"},
        {"tolvo://app", 200, "<p>entry</p>", "text/html; charset=utf-8"},
        {"tolvo://app/index.html", 200, "<p>entry</p>", "text/html; charset=utf-8"},
        {"tolvo://app/./index.html", 200, "<p>entry</p>", "text/html; charset=utf-8"},
        {"tolvo://app/settings/profile", 200, "<p>entry</p>", "text/html; charset=utf-8"},
        {"tolvo://app/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
        {"tolvo://app/assets/", 404, "not found", "text/plain; charset=utf-8"},
        {"tolvo://app/assets/app.css?v=3#x", 200, "body{}", "text/css; charset=utf-8"},
        {"tolvo://app:8080/assets//app.css", 200, "body{}", "text/css; charset=utf-8"},
        {"tolvo://app/assets/app.js", 404, "not found", "text/plain; charset=utf-8"},
        {"tolvo://app/assets/sw.js", 200, "sw", "text/javascript; charset=utf-8"},
        {"tolvo://app/sw.js", 404, "service workers are disabled in the desktop app", "text/plain; charset=utf-8"},
        {"tolvo://app/hosted-apps-sw.js?v=2", 404, "service workers are disabled in the desktop app",
         "text/plain; charset=utf-8"},
        {"tolvo://app/IMAGE.SVG", 200, "<svg/>", "image/svg+xml"},
        {"tolvo://app/pic.png", 200, "png", "image/png"},
        {"tolvo://app/blob.zzunknownzz", 200, "?", "application/octet-stream"},
        {"tolvo://app/alias.css", 200, "body{}", "text/css; charset=utf-8"},
        {"tolvo://other/index.html", 404, "unknown host", "text/plain; charset=utf-8"},
        {"tolvo:index.html", 404, "unknown host", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto r = get(c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(r.body, c.body) << c.uri;
        EXPECT_EQ(r.header("Content-Type").value_or(""), c.type) << c.uri;
        // Compares two booleans: a served file must have the header and a refusal must lack it.
        EXPECT_EQ(r.header("Cache-Control").has_value(), c.status == 200) << c.uri;
    }
}

TEST_F(SchemeTest, RefusesEveryPathThatLeavesTheBuild) {
    // `a/../index.html` would end inside the build and is refused all the same, since `..` is not
    // resolved. In `a%2f..%2fb` the `..` becomes a segment only after decoding. `%00` is a zero
    // byte, where a C file call would stop reading the name, here after `index.html`.
    for (const char* uri : {"tolvo://app/a/../index.html", "tolvo://app/%2e%2e/x", "tolvo://app/a%2f..%2fb",
                            "tolvo://app/..", "tolvo://app/%2E%2E%2Fsecret.txt", "tolvo://app/leak.txt",
                            "tolvo://app/outside/secret.txt", "tolvo://app/%ff", "tolvo://app/index.html%00.png"}) {
        auto r = get(uri);
        EXPECT_EQ(r.status, 403) << uri;
        EXPECT_EQ(r.body, "forbidden") << uri;
    }
}

// Links that leave the build by a relative target, through a linked folder, or as the single-page fallback itself
// are refused as well; only the links that stay inside are followed.
TEST_F(SchemeTest, LinksThatLeadOutAreRefused) {
    fs::create_symlink("../secret.txt", build_ / "up.txt");
    // A relative target counts from the link's own folder: from `docs`, `../..` is the parent of
    // the build. `docs/top/build/` leaves the build and comes back, and is refused although it
    // ends inside.
    fs::create_symlink("../..", build_ / "docs/top");
    fs::create_symlink("../assets/app.css", build_ / "docs/style.css");
    for (const char* uri : {"tolvo://app/up.txt", "tolvo://app/docs/top/secret.txt", "tolvo://app/docs/top/build/"}) {
        auto r = get(uri);
        EXPECT_EQ(r.status, 403) << uri;
        EXPECT_EQ(r.body, "forbidden") << uri;
    }
    EXPECT_EQ(get("tolvo://app/docs/style.css").body, "body{}");

    // `create_symlink` throws when the name is taken, so the real entry page goes first.
    fs::remove(build_ / "index.html");
    fs::create_symlink(root_ / "secret.txt", build_ / "index.html");
    for (const char* uri : {"tolvo://app/", "tolvo://app/settings"}) {
        auto r = get(uri);
        EXPECT_EQ(r.status, 403) << uri;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << uri;
    }
}

TEST_F(SchemeTest, MethodsAndHead) {
    EXPECT_EQ(get("tolvo://app/index.html", "POST").status, 405);
    EXPECT_EQ(get("tolvo://app/index.html", "POST").body, "method not allowed");
    auto head = get("tolvo://app/assets/app.css", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Type").value_or(""), "text/css; charset=utf-8");
}

TEST_F(SchemeTest, UnreadableFileIsAReadError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    put(build_ / "locked.css", "x");
    // The file exists but cannot be opened, which must give a 500 and not a 404. Deleting it later
    // needs rights on its folder, not on the file.
    fs::permissions(build_ / "locked.css", fs::perms::none);
    auto r = get("tolvo://app/locked.css");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "read error");
}

TEST(NeedsUpdate, ServesThePageForPagesAndEscapesTheError) {
    // The error text holds markup and a placeholder name. It must come out escaped and with
    // `{{LANGUAGE}}` still literal, so filled-in text may not be searched for placeholders again.
    web_root::WebRoot root = web_root::NeedsUpdate{42, "<b>\"x\" & y</b> {{LANGUAGE}}"};
    for (const char* uri : {"tolvo://app/", "tolvo://app/settings", "tolvo://app/index.html"}) {
        auto r = scheme::handle(root, {"GET", uri, {}, {}});
        EXPECT_EQ(r.status, 200) << uri;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache");
        EXPECT_NE(r.body.find("(build 42)"), std::string::npos);
        EXPECT_NE(r.body.find("&lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt; {{LANGUAGE}}"), std::string::npos);
        EXPECT_EQ(r.body.find("<b>"), std::string::npos);
        EXPECT_EQ(r.body.find("{{MIN_BUILD}}"), std::string::npos);
    }
    auto js = scheme::handle(root, {"GET", "tolvo://app/app.js", {}, {}});
    EXPECT_EQ(js.status, 404);
    EXPECT_EQ(js.body, "not found");
    // The page keeps its body for HEAD, unlike the served file in `MethodsAndHead`.
    EXPECT_EQ(scheme::handle(root, {"HEAD", "tolvo://app/", {}, {}}).body.empty(), false);
}

TEST(NeedsUpdate, LanguagePlaceholder) {
    auto page = scheme::needs_update_page(7, std::nullopt, "de");
    EXPECT_NE(page.find("[\"de\", navigator.language"), std::string::npos);
    EXPECT_EQ(page.find("{{"), std::string::npos);
}

}  // namespace
