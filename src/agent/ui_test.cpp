// The agent windows' page server answers only the agent windows and only its own files, always with the same
// headers; and the notification texts take names as they are.
#include "agent/ui.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace agent::ui {
namespace {

// Builds the least a request needs here: handle reads the address, and the window's label is
// passed separately.
platform::Request get(const char* uri) {
    platform::Request request;
    request.method = "GET";
    request.uri = uri;
    return request;
}

TEST(AgentPages, OnlyAgentWindowsGetOnlyTheirFiles) {
    // Set up before the first request, so that the refusal's warning can be looked for at the end.
    testing_support::LogCapture log({"agent::ui"});
    const char* html = "text/html; charset=utf-8";
    // One request and the answer it must get; `type` is the whole Content-Type value, charset
    // included.
    struct Case {
        const char* label;
        const char* uri;
        int status;
        const char* type;
    };
    // The rows fix how a name is found: the query is ignored and leading slashes are dropped, but
    // a trailing slash, another case, a folder or an encoded dot ("%2E") gives 404. The 403 rows
    // ask for files that exist, so only the label can be the reason: "agent-settings2" is no exact
    // match, and "agent-pairing" lacks the prefix's final hyphen.
    const Case cases[] = {
        {"agent-settings", "tolvoagent://localhost/settings.html", 200, html},
        {"agent-pairing-7", "tolvoagent://localhost/pairing.html?id=7&lang=de", 200, html},
        {"agent-pairing-7", "tolvoagent://localhost//pairing.html", 200, html},
        {"agent-pairing-", "tolvoagent://elsewhere/pairing.html", 200, html},  // the host is not looked at
        {"agent-pairing-7", "tolvoagent://localhost/agent.css", 200, "text/css; charset=utf-8"},
        {"agent-pairing-7", "tolvoagent://localhost/pairing.css", 200, "text/css; charset=utf-8"},
        {"agent-pairing-7", "tolvoagent://localhost/common.js", 200, "text/javascript; charset=utf-8"},
        {"agent-pairing-7", "tolvoagent://localhost/pairing.js", 200, "text/javascript; charset=utf-8"},
        {"agent-pairing-7", "tolvoagent://localhost/pairing.html/", 404, "text/plain"},
        {"agent-pairing-7", "tolvoagent://localhost/Pairing.html", 404, "text/plain"},
        {"agent-pairing-7", "tolvoagent://localhost/pages/pairing.html", 404, "text/plain"},
        {"agent-pairing-7", "tolvoagent://localhost/pairing%2Ehtml", 404, "text/plain"},
        {"agent-settings", "tolvoagent://localhost/", 404, "text/plain"},
        {"agent-settings", "tolvoagent://localhost", 404, "text/plain"},
        {"agent-settings", "tolvoagent://localhost/settings.css", 200, "text/css; charset=utf-8"},
        {"agent-settings", "tolvoagent://localhost/settings.js", 200, "text/javascript; charset=utf-8"},
        {"agent-settings", "tolvoagent://localhost/connect.js", 200, "text/javascript; charset=utf-8"},
        {"agent-settings", "tolvoagent://localhost/traffic.js", 200, "text/javascript; charset=utf-8"},
        {"agent-settings", "tolvoagent://localhost/settings.json", 404, "text/plain"},
        {"main", "tolvoagent://localhost/settings.html", 403, "text/plain"},
        {"", "tolvoagent://localhost/settings.html", 403, "text/plain"},
        {"agent-settings2", "tolvoagent://localhost/settings.html", 403, "text/plain"},
        {"agent-pairing", "tolvoagent://localhost/pairing.html", 403, "text/plain"},
    };
    for (const auto& c : cases) {
        auto response = handle(c.label, get(c.uri));
        // Names the row in the message of a failed check, as all rows share the same lines.
        SCOPED_TRACE(std::string(c.label) + " " + c.uri);
        EXPECT_EQ(response.status, c.status);
        // ASSERT rather than EXPECT, because the checks below index the headers 0 to 3 and must
        // not run on a shorter list.
        ASSERT_EQ(response.headers.size(), 4u);
        EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
        EXPECT_EQ(response.headers[1].first, "Content-Security-Policy");
        // The policy is written out in full, so any change to it in ui.cpp has to be repeated here
        // on purpose.
        EXPECT_EQ(response.headers[1].second,
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ipc: "
                  "http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        EXPECT_EQ(response.headers[2], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
        EXPECT_EQ(response.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
        // Bodies are compared in full for refusals only. For styles and scripts the status and
        // type suffice, so their contents can change freely.
        if (c.status == 403) {
            EXPECT_EQ(response.body, "forbidden");
        } else if (c.status == 404) {
            EXPECT_EQ(response.body, "not found");
        } else if (c.type == html) {
            // rfind with position 0 can only match at the very start, which makes this a
            // starts-with test.
            EXPECT_EQ(response.body.rfind("<!doctype html>", 0), 0u);
        }
    }
    // The warning names both the address and the window, here from the "main" row.
    EXPECT_NE(log.text().find("[agent::ui] [warning] agent ui: refused tolvoagent://localhost/settings.html for "
                              "window main\n"),
              std::string::npos);
}

TEST(AgentTexts, NamesGoInAsTheyAreAndUnknownLanguagesAreEnglish) {
    auto en = Text::of("en");
    // Braces inside a name must come out unchanged and not be taken for a place to fill in.
    EXPECT_EQ(en.asks("a {} b"), "a {} b wants to use Tolvo's agent tools.");
    // The same with two names, each holding braces of its own.
    EXPECT_EQ(en.confirm("x{}", "{}"), "x{} wants to run \"{}\". Please confirm in Tolvo.");
    EXPECT_EQ(Text::of("pl").connected("node"), "Po\u0142\u0105czono z Tolvo: node.");
    EXPECT_EQ(Text::of("fr").confirm("node", "t"),
              "node veut ex\u00e9cuter \u00ab\u00a0t\u00a0\u00bb. Veuillez confirmer dans Tolvo.");
    // Tags are matched exactly: "de-AT" is not shortened to "de", and "EN" reaches English only as
    // the fallback. The failing tag is printed with the message.
    for (const char* other : {"", "sv", "de-AT", "EN"}) EXPECT_EQ(Text::of(other).language, "en") << other;
    // With a query, "&" stands before the language; without one, "lang" follows the question mark
    // directly.
    EXPECT_EQ(page_url("pairing.html", "id=7", "de"), "tolvoagent://localhost/pairing.html?id=7&lang=de");
    EXPECT_EQ(page_url("settings.html", "", "en"), "tolvoagent://localhost/settings.html?lang=en");
}

}  // namespace
}  // namespace agent::ui
