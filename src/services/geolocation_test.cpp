// The updates between WebKit and a source, and the stored answer with the requests that wait for it.
#include "services/geolocation.h"

#include "log_capture.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace geolocation {
namespace {

// Records what reaches it and lets the test send reports.
struct FakeSource : Source {
    // Holds start, stop and accuracy calls in the order they arrive; asking for the last known
    // position leaves no entry.
    std::vector<std::string> calls;
    // Each start replaces both callbacks and stop leaves them set, so a test can still send a
    // report after the updates have ended.
    std::function<void(const Position&)> position;
    std::function<void(std::string)> failed;
    std::optional<Position> last;
    void start(bool high, std::function<void(const Position&)> p, std::function<void(std::string)> f) override {
        calls.push_back(high ? "start exact" : "start");
        position = std::move(p);
        failed = std::move(f);
    }
    void stop() override { calls.push_back("stop"); }
    void set_high_accuracy(bool high) override { calls.push_back(high ? "exact" : "coarse"); }
    std::optional<Position> last_known() override { return last; }
};

struct Fixture {
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::vector<std::string> sent;
    // The locator's initialiser reads `source`, so `source` must stay declared before it. Both
    // lambdas hold `this`, so a Fixture must not be copied or moved. The latitude is cut to a
    // whole number: 52 becomes "at 52".
    Locator locator{source, Sink{[this](const Position& p) { sent.push_back("at " + std::to_string(int(p.latitude))); },
                                 [this](const std::string& m) { sent.push_back("failed " + m); }}};
};

TEST(Locator, PassesPositionsOnlyWhileUpdatingAndTheLastKnownAtOnce) {
    Fixture f;
    f.source->last = Position{7, 8, 9, 1};
    f.locator.start(true);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"at 7"}));
    f.source->position(Position{52, 13, 5, 2});
    f.source->failed("no fix");
    f.locator.set_high_accuracy(false);
    f.locator.stop();
    // A copy is needed because the second start below overwrites the source's callback; this one
    // stays tied to the first run.
    auto stale = f.source->position;
    stale(Position{1, 1, 1, 3});  // after stop: dropped
    f.source->failed("late");
    EXPECT_EQ(f.sent, (std::vector<std::string>{"at 7", "at 52", "failed no fix"}));
    EXPECT_EQ(f.source->calls, (std::vector<std::string>{"start exact", "coarse", "stop"}));

    // A report of the earlier run that arrives after a new start is dropped too.
    f.locator.start(false);
    // The locator is updating again here, so a check of that state alone would let this report
    // through; only telling the runs apart drops it.
    stale(Position{2, 2, 2, 4});
    f.source->position(Position{3, 3, 3, 5});
    EXPECT_EQ(f.sent.back(), "at 3");
    EXPECT_EQ(f.sent.size(), 5u);  // "at 7" again at the second start, then "at 3"
}

class AuthorizerTest : public ::testing::Test {
protected:
    testing_support::TempFolder temp;
    std::filesystem::path file() const { return temp.path() / "location-access"; }
    // One entry for each time the user is asked. Nothing is decided until the test calls the
    // entry, which stands for the click in the dialog.
    std::vector<std::function<void(bool)>> asked;
    Authorizer make() {
        // Every Authorizer made in one test shares the file and `asked`, so a second one acts as
        // the next run of the program.
        return Authorizer(file(), [this](std::function<void(bool)> answer) { asked.push_back(std::move(answer)); });
    }
};

TEST_F(AuthorizerTest, WaitingRequestsAreAnsweredTogetherInOrderAndTheAnswerIsKept) {
    auto authorizer = make();
    std::vector<std::string> answers;
    authorizer.request([&](bool a) { answers.push_back(std::string("first ") + (a ? "yes" : "no")); });
    authorizer.request([&](bool a) { answers.push_back(std::string("second ") + (a ? "yes" : "no")); });
    ASSERT_EQ(asked.size(), 1u);  // one dialog for both
    EXPECT_TRUE(answers.empty());
    // Both waiting callbacks run before this call returns, as the next check relies on.
    asked[0](true);
    EXPECT_EQ(answers, (std::vector<std::string>{"first yes", "second yes"}));
    EXPECT_EQ(read_authorization(file()), Authorization::allowed);

    auto later = make();  // as after a restart: the stored answer, no dialog
    bool allowed = false;
    later.request([&](bool a) { allowed = a; });
    EXPECT_TRUE(allowed);
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(AuthorizerTest, DontAllowRefusesNowAndLater) {
    auto authorizer = make();
    std::vector<bool> answers;
    authorizer.request([&](bool a) { answers.push_back(a); });
    asked.at(0)(false);
    // No dialog is open now, so this request is answered from the earlier refusal, before it
    // returns.
    authorizer.request([&](bool a) { answers.push_back(a); });
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(read_authorization(file()), Authorization::denied);
}

TEST_F(AuthorizerTest, AnythingElseInTheFileIsUndetermined) {
    // The whole content has to match: the bare word without its line end fails, and so does the
    // line written twice.
    for (const char* text : {"", "allowed", "yes\n", "allowed\nallowed\n"}) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // it is read; opening it again discards the previous text.
        std::ofstream(file()) << text;
        EXPECT_EQ(read_authorization(file()), Authorization::undetermined) << text;
    }
    EXPECT_EQ(read_authorization(temp.path() / "missing"), Authorization::undetermined);
}

}  // namespace
}  // namespace geolocation
