/*
 * Calls the relay handler directly on a temporary folder that serves as the active web build, and
 * compares status, headers and body with literal values. It covers the served files, which refusal
 * wins when several apply, and a file absent from the build. Requests are independent of each
 * other, because the handler keeps no state between calls.
 */
#include "web/relay.h"

#include "log_capture.h"
#include "temp_folder.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;
using testing_support::put;

// Written out again rather than shared with the handler, so changing a policy there fails here
// until both are edited.
constexpr const char* html_policy = "frame-ancestors tolvo://app tolvoapp:; object-src 'none'; base-uri 'none'";
constexpr const char* script_policy = "default-src 'none'; frame-ancestors 'none'";

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        put(temp_ / "foreign-frame.html", "<p>relay</p>");
        put(temp_ / "foreign-frame.js", "relay();");
    }
    platform::Response get(const std::string& uri, const std::string& method = "GET") const {
        // The build converts to the variant the handler takes, so this helper always asks with a
        // build active; the needs-update state is set up separately in the table of refusals.
        return relay::handle(ota::Build{temp_.path(), "1", 1, ota::BuildSource::Bundled}, {method, uri, {}, {}});
    }
    testing_support::TempFolder temp_{"tolvo-relay"};
};

TEST_F(RelayTest, ServesTheTwoFilesWithTheirHeadersInOrder) {
    // The query is cut off before the path is compared, so origin=x does not turn this into an
    // unknown path.
    auto html = get("tolvoapp://tolvo-relay/foreign-frame.html?origin=x");
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.body, "<p>relay</p>");
    const platform::Headers html_headers = {{"Content-Type", "text/html; charset=utf-8"},
                                            {"Cache-Control", "no-cache"},
                                            {"content-security-policy", html_policy},
                                            {"x-content-type-options", "nosniff"},
                                            {"referrer-policy", "no-referrer"}};
    EXPECT_EQ(html.headers, html_headers);

    auto script = get("tolvoapp://tolvo-relay/foreign-frame.js");
    EXPECT_EQ(script.body, "relay();");
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(script.header("content-security-policy"), script_policy);

    // HEAD still reads the file, so a missing one is refused as for GET; only the body is left
    // out.
    auto head = get("tolvoapp://tolvo-relay/foreign-frame.html", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers, html_headers);
    EXPECT_EQ(head.body, "");
}

TEST_F(RelayTest, RefusalsComeInTheirOrder) {
    struct Case {
        const char* uri;
        const char* method;
        bool needs_update;
        int status;
        const char* body;
    };
    // Rows with needs_update set show which check wins: other.html gets 404 and POST gets 405,
    // while a known path with an allowed method gets 503. The escape %2D would decode to a hyphen,
    // but the path is compared undecoded and so matches nothing.
    const Case cases[] = {
        {"tolvoapp://tolvo-relay/Foreign-Frame.html", "GET", false, 404, "not found"},
        {"tolvoapp://tolvo-relay/foreign%2Dframe.html", "GET", false, 404, "not found"},
        {"tolvoapp://tolvo-relay/foreign-frame.htm", "GET", false, 404, "not found"},
        {"tolvoapp://tolvo-relay/", "GET", false, 404, "not found"},
        {"tolvoapp://tolvo-relay/sub/foreign-frame.html", "GET", false, 404, "not found"},
        {"tolvoapp://tolvo-relay/foreign-frame.html", "POST", false, 405, "method not allowed"},
        {"tolvoapp://tolvo-relay/foreign-frame.html", "GET", true, 503, "Tolvo needs an update"},
        {"tolvoapp://tolvo-relay/foreign-frame.js", "HEAD", true, 503, "Tolvo needs an update"},
        {"tolvoapp://tolvo-relay/other.html", "GET", true, 404, "not found"},
        {"tolvoapp://tolvo-relay/foreign-frame.js", "POST", true, 405, "method not allowed"},
    };
    const platform::Headers refusal = {{"Content-Type", "text/plain; charset=utf-8"},
                                       {"Cache-Control", "no-store"},
                                       {"x-content-type-options", "nosniff"}};
    for (const auto& c : cases) {
        web_root::WebRoot root = ota::Build{temp_.path(), "1", 1, ota::BuildSource::Bundled};
        if (c.needs_update) root = web_root::NeedsUpdate{4, std::nullopt};
        auto r = relay::handle(root, {c.method, c.uri, {}, {}});
        EXPECT_EQ(r.status, c.status) << c.uri << " " << c.method;
        // A refusal carries its text for HEAD too, since plain does not look at the method.
        EXPECT_EQ(r.body, c.body) << c.uri << " " << c.method;
        EXPECT_EQ(r.headers, refusal) << c.uri;
    }
}

TEST_F(RelayTest, AMissingFileIsNotFoundWithOneWarning) {
    fs::remove(temp_ / "foreign-frame.js");
    testing_support::LogCapture log({"tolvo_desktop_lib::relay"});
    auto r = get("tolvoapp://tolvo-relay/foreign-frame.js");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found");
    // Comparing the whole captured text, instead of searching in it, is what proves there is
    // exactly one warning.
    EXPECT_EQ(log.text(), "[tolvo_desktop_lib::relay] [warning] relay file " + (temp_ / "foreign-frame.js").string() +
                              ": No such file or directory\n");
    EXPECT_EQ(get("tolvoapp://tolvo-relay/foreign-frame.html").status, 200);
}

}  // namespace
