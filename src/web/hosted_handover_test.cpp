// Hosted requests handed to a real page (a private X server of its own, one window shell per process): requests
// that arrive together go to the page in one evaluation after the one on its way, each call still its own, a call
// that throws fails only its request, and the requests waiting when the window goes away each fail. The page here is a
// stand-in for the bridge script: its serve callback records what it was given and in which evaluation, and throws for
// one URL.
#include "log_capture.h"
#include "platform/app.h"
#include "temp_folder.h"
#include "web/hosted.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

using platform::Response;

// Counts the evaluations by the tasks the calls run in: a microtask runs between two evaluations, never inside one.
constexpr const char* page_script = R"(
window.calls = [];
let task = 0, open = false;
window.__tolvoDesktopServeHosted = (id, url) => {
  if (!open) { open = true; task++; queueMicrotask(() => { open = false; }); }
  window.calls.push([id, url, task]);
  if (url.endsWith("/throws")) throw new Error("refused " + id);
};
)";

constexpr const char* host = "tolvoapp://app-a-b/";

TEST(HostedHandover, ABurstGoesInOneEvaluationAndAThrowingCallFailsAlone) {
    testing_support::TempFolder folder;
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
    testing_support::LogCapture log({"tolvo_desktop_lib::hosted"});
    auto requests = std::make_shared<hosted::HostedRequests>(std::chrono::minutes(5));
    std::map<std::string, std::vector<Response>> got;  // by path; main thread only
    std::string calls;
    bool started = false;
    // Each stage starts from the answer that ends the one before, so nothing depends on timing.
    std::function<void(const std::string&, const Response&)> answered;

    platform::Context context;
    context.config.identifier = "app.tolvo.hosted-handover-test";
    platform::Builder builder;
    builder.manage(requests);
    builder.setup([&](platform::App& app) -> Result<void> {
        auto get = [&app, &got, &answered](const std::string& path) {
            hosted::handle(app, {"GET", host + path, {}, {}}, platform::Responder([&got, &answered, path](Response r) {
                               got[path].push_back(r);
                               answered(path, std::move(r));
                           }));
        };
        answered = [&app, &calls, get, requests](const std::string& path, const Response&) {
            if (path == "throws") {
                // The burst's evaluation has run: see what the page was given, answer the rest, then three more
                // requests as the main window goes away.
                app.window("main")->eval_text("JSON.stringify(window.calls)", [&app, &calls, get, requests](auto v) {
                    calls = v ? *v : v.error();
                    EXPECT_EQ(requests->pending_count(), 2u);
                    for (std::uint64_t id : {2, 4}) {
                        EXPECT_TRUE(hosted::answer(*requests, {id, 200, {}}, "page " + std::to_string(id)));
                    }
                    // One goes at once; the two behind it find the window gone.
                    get("late-0");
                    get("late-1");
                    get("late-2");
                    app.window("main")->destroy();
                });
            } else if (path == "late-2") {
                app.window("keeper")->destroy();  // the last window: the loop ends
            }
        };
        platform::WindowConfig config;
        config.label = "main";
        config.url = "about:blank";
        config.scripts.push_back({page_script});
        config.committed = [&started, get] {
            if (std::exchange(started, true)) return;
            // The first request finds no evaluation on its way and goes alone (its call throws: the evaluation
            // fails); the next three, in the same turn, wait for it and go together.
            for (const char* path : {"one/throws", "two", "throws", "four"}) get(path);
        };
        TRY(app.create_window(std::move(config)));
        platform::WindowConfig keeper;
        keeper.label = "keeper";
        keeper.url = "about:blank";
        TRY(app.create_window(std::move(keeper)));
        return {};
    });
    auto status = builder.run(std::move(context));
    ASSERT_TRUE(status) << status.error();

    EXPECT_EQ(calls, R"([[1,"tolvoapp://app-a-b/one/throws",1],[2,"tolvoapp://app-a-b/two",2],)"
                     R"([3,"tolvoapp://app-a-b/throws",2],[4,"tolvoapp://app-a-b/four",2]])");
    // late-0 reached the page or failed with the window; either way it is answered once (a pending one is let go
    // of here, which answers it too).
    requests->take(5);
    EXPECT_EQ(got["late-0"].size(), 1u);
    got.erase("late-0");
    ASSERT_EQ(got.size(), 6u);
    for (const auto& [path, responses] : got) ASSERT_EQ(responses.size(), 1u) << path;
    EXPECT_EQ(got["two"][0].body, "page 2");
    EXPECT_EQ(got["four"][0].body, "page 4");
    for (const char* path : {"one/throws", "throws", "late-1", "late-2"}) {
        EXPECT_EQ(got[path][0].status, 503) << path;
        EXPECT_EQ(got[path][0].body, "Tolvo is not running") << path;
    }
    EXPECT_EQ(requests->pending_count(), 0u);
    auto text = log.text();
    EXPECT_NE(text.find("[warning] hosted app request tolvoapp://app-a-b/one/throws: "), std::string::npos) << text;
    EXPECT_NE(text.find("refused 1"), std::string::npos) << text;
    EXPECT_NE(text.find("[warning] hosted app request tolvoapp://app-a-b/throws: Error: refused 3\n"),
              std::string::npos)
        << text;
    for (const char* path : {"late-1", "late-2"}) {
        EXPECT_NE(text.find("hosted app request tolvoapp://app-a-b/" + std::string(path) + ": the window is closed\n"),
                  std::string::npos)
            << text;
    }
}

}  // namespace
