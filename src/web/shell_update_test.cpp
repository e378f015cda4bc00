// shell_update_test.cpp — the desktop update's checks on an injected clock and an injected transport: the
// throttle, single flight, the held build, the installation that does not update itself, the page's
// `web_updates_check` answers, the channel file and the texts.
#include "web/shell_update.h"

#include "command_test.h"
#include "log_capture.h"
#include "tree_snapshot.h"
#include "update_fixtures.h"
#include "web/commands.h"
#include "web/ota.h"
#include "web/web_root.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::MinisignKey;

// What `base_url` and the channel "beta" combine to; without a channel file the check falls back
// to that channel.
constexpr const char* endpoint = "https://updates.test/desktop/beta/latest.json";
constexpr const char* archive_url = "https://updates.test/desktop/tolvo-0.1.30.tar.gz";

// Gives the commands a complete desktop-update state whose network, clock, install folder and link
// opener belong to the test. By default a correctly signed 0.1.30 is on offer; a test replaces
// single answers with `serve` or `offer` before it checks.
class ShellUpdate : public testing_support::CommandTest {
protected:
    ShellUpdate() : CommandTest(web::commands()) {}

    void SetUp() override {
        CommandTest::SetUp();
        // This marker makes the folder an installation that updates itself. Removing it turns the
        // outcome from `ready` into `available`.
        testing_support::put(install_ / ".tolvo-desktop-install", "");
        testing_support::put(install_ / "bin/tolvo-desktop", "old");
        archive_ = testing_support::tar_gz(testing_support::install_entries());
        offer("0.1.30", signer_.sign(archive_));
        serve(archive_url, archive_);
        shell_update::Settings settings;
        settings.base_url = "https://updates.test/desktop";
        settings.site_url = "https://site.test";
        settings.pubkey = signer_.key_setting();
        settings.install = platform::updater::Install{install_, "tolvo-desktop"};
        settings.fetch = [this](const std::string& url, std::size_t max) -> Result<std::string> {
            std::unique_lock guard(lock_);
            // Counted before the gate, so a test that sees the count rise knows a check is inside
            // the transport.
            ++fetched_[url];
            limits_[url] = max;
            // The wait gives up `lock_` while the gate is shut, which lets the test read counts
            // and open it.
            gate_.wait(guard, [&] { return open_; });
            auto it = served_.find(url);
            if (it == served_.end()) return common::fail(url + ": HTTP status 404");
            if (!it->second) return common::fail(it->second.error());
            // Keeps the size limit as a real transport would, so a body over `max` is a failure
            // and not a cut text.
            if (it->second->size() > max) return common::fail(url + ": response too large");
            return *it->second;
        };
        // Read without `lock_`, so a test may move the clock only when no check is about to read
        // it.
        settings.now = [this] { return now_; };
        settings.open_link = [this](std::string_view link) -> Result<void> {
            // `open_downloads_page` calls this on a thread of its own, hence the lock.
            std::lock_guard guard(lock_);
            opened_.emplace_back(link);
            return {};
        };
        app_.manage(std::make_shared<shell_update::ShellUpdates>(settings));
        fs::create_directories(home_ / "shipped");
        testing_support::put(home_ / "shipped/index.html", "x");
        // Without an update configuration web updates are off, which is why the web part of the
        // expected `web_updates_check` answers reads "up-to-date" throughout.
        app_.manage(std::make_shared<ota::Ota>(home_ / "data", home_ / "cache", home_ / "shipped", std::nullopt));
        app_.manage(std::make_shared<web_root::ActiveWeb>(ota::Build{home_ / "shipped", "bundled", 0}));
    }

    void offer(const std::string& version, const std::string& signature) {
        std::lock_guard guard(lock_);
        // Replaces the earlier document, so the last offer counts. The signature is not checked
        // here, which lets tests offer a wrong one.
        served_.insert_or_assign(endpoint, R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                                               std::string(archive_url) + R"(","signature":")" + signature + R"("}}})");
    }
    void serve(const std::string& url, Result<std::string> body) {
        std::lock_guard guard(lock_);
        served_.insert_or_assign(url, std::move(body));
    }
    int fetched(const std::string& url) {
        std::lock_guard guard(lock_);
        // `operator[]` yields 0 for an address that was never asked for.
        return fetched_[url];
    }
    shell_update::ShellUpdates& updates() { return *app_.state<shell_update::ShellUpdates>(); }
    bool held() {
        // Takes the slot's own lock, as the program does; a caller must not already hold it.
        std::lock_guard guard(updates().ready_lock);
        return updates().ready.has_value();
    }

    fs::path install_ = temp_ / "install";
    MinisignKey signer_;
    std::string archive_;
    // Guards what the transport and the link opener share with the test: the gate, the served
    // bodies, the counts, the limits and the opened links.
    std::mutex lock_;
    std::condition_variable gate_;
    bool open_ = true;
    std::map<std::string, Result<std::string>> served_;
    std::map<std::string, int> fetched_;
    std::map<std::string, std::size_t> limits_;
    std::vector<std::string> opened_;
    // Moves only when a test adds to it, so hours of throttle pass without waiting.
    shell_update::Clock::time_point now_ = shell_update::Clock::time_point(1000h);
};

TEST_F(ShellUpdate, ANewerBuildIsDownloadedVerifiedAndHeldThenOnlyAnnounced) {
    LogCapture log({"tolvo_desktop_lib::shell_update"});
    shell_update::check(app_, false);
    EXPECT_TRUE(held());
    EXPECT_EQ(fetched(archive_url), 1);
    // The archive must be asked for with the updater's own limit, not that of the small release
    // document.
    EXPECT_EQ(limits_[archive_url], platform::updater::max_archive_bytes);
    auto text = log.text();
    EXPECT_NE(text.find("shell update 0.1.30 available (beta channel), downloading"), std::string::npos) << text;
    EXPECT_NE(text.find("shell update 0.1.30 downloaded and verified (" + std::to_string(archive_.size()) + " bytes)"),
              std::string::npos);
    // Held: every later check, forced or not, only announces it; the page and the menu get it without a request.
    shell_update::check(app_, true);
    // 30,000 s is past the 21,600 s throttle, so only the held build can keep this check from
    // sending a request.
    now_ += 30000s;
    shell_update::check(app_, false);
    EXPECT_EQ(call("web_updates_check", "{}"),
              R"({"state":"up-to-date","shell":{"state":"ready","version":"0.1.30"}})");
    EXPECT_EQ(fetched(endpoint), 1);
}

TEST_F(ShellUpdate, ThrottleCountsEveryCheckFromItsStart) {
    // The signature plays no part here: a version that is not newer ends the check before the
    // archive is fetched.
    offer("0.1.29", signer_.sign(archive_));  // the running version: nothing newer
    LogCapture log({"tolvo_desktop_lib::shell_update"});
    struct Step {
        std::chrono::milliseconds advance;
        bool force;
        int requests;  // documents asked for so far
    };
    // A check, 21,599.9 s later nothing, at 21,600 s the next; forced ones at any time, and each forced check
    // restarts the wait of the unforced ones.
    const Step steps[] = {{0ms, false, 1},   {21599900ms, false, 1}, {100ms, false, 2},
                          {1000ms, true, 3}, {21599000ms, false, 3}, {1000ms, false, 4}};
    // The forced check is the third request. From it, 21,599 s is one second short and sends
    // nothing; one more second makes 21,600 and gives the fourth.
    for (const auto& s : steps) {
        now_ += s.advance;
        shell_update::check(app_, s.force);
        EXPECT_EQ(fetched(endpoint), s.requests) << s.advance.count();
    }
    EXPECT_NE(log.text().find("shell 0.1.29 is current (beta channel)"), std::string::npos);
    // The page's check is never throttled, and counts for the throttle too.
    EXPECT_EQ(call("web_updates_check", "{}"),
              R"({"state":"up-to-date","shell":{"state":"up-to-date","version":"0.1.29"}})");
    EXPECT_EQ(fetched(endpoint), 5);
    now_ += 20000s;
    shell_update::check(app_, false);
    EXPECT_EQ(fetched(endpoint), 5);
}

TEST_F(ShellUpdate, AFailedCheckIsLoggedOnceAndStillThrottles) {
    serve(endpoint, common::fail(std::string(endpoint) + ": nothing received for 60 seconds"));
    LogCapture log({"tolvo_desktop_lib::shell_update"});
    shell_update::check(app_, false);
    // 600 s is well inside the throttle, so the second check must send no request and log nothing.
    now_ += 600s;
    shell_update::check(app_, false);
    const std::string line =
        "shell update check failed: " + std::string(endpoint) + ": nothing received for 60 seconds";
    auto text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Searches again from one character past the first hit; finding nothing proves the line was
    // logged once.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
    // The flag is cleared on the failure road too; left set, later checks would be told busy for
    // good.
    EXPECT_FALSE(updates().running.load());
    EXPECT_FALSE(held());
}

TEST_F(ShellUpdate, OneCheckAtATimeTheOthersAreBusyAtOnce) {
    {
        std::lock_guard guard(lock_);
        // Shut before the thread starts, so the first check is sure to stop in its first fetch.
        open_ = false;
    }
    auto first = std::async(std::launch::async, [&] { return shell_update::run_check(app_); });
    while (fetched(endpoint) == 0) std::this_thread::sleep_for(1ms);
    // The first check recorded its start before it fetched, so at this point the clock still shows
    // that moment.
    const auto started = now_;
    // Moves the clock so that a busy call which did record itself would show up as five seconds
    // later than `started`.
    now_ += 5s;
    EXPECT_FALSE(shell_update::run_check(app_));  // busy
    {
        std::lock_guard guard(updates().last_check_lock);
        EXPECT_EQ(updates().last_check, started);  // a busy answer records nothing
    }
    EXPECT_EQ(call("web_updates_check", "{}"), R"({"state":"up-to-date","shell":{"state":"busy"}})");
    LogCapture log({"tolvo_desktop_lib::shell_update"});
    shell_update::check(app_, true);
    // Read while the gate is still shut; once it opens, the first check logs its own lines.
    EXPECT_EQ(log.text(), "");
    {
        std::lock_guard guard(lock_);
        open_ = true;
    }
    // Needed besides `open_ = true`, because the waiting fetch looks at the flag again only when
    // woken.
    gate_.notify_all();
    auto result = first.get();
    // The first test says the check ran and was not busy, the second that it succeeded.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->kind, shell_update::Outcome::ready);
    EXPECT_FALSE(updates().running.load());
}

TEST_F(ShellUpdate, BadDownloadsHoldNothingAndTheNextCheckAsksAgain) {
    auto flipped = archive_;
    // Flips one bit and keeps the length, so only the signature can tell the difference.
    flipped[flipped.size() / 2] ^= 1;
    MinisignKey other;
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error;
    };
    // Each case spoils one thing of the good offer. The first two get as far as verification, the
    // stalled one ends in the download, and the malformed document ends before the archive: its
    // text is 11 characters long, hence "column 11".
    const Case cases[] = {
        {"a flipped archive byte", [&] { serve(archive_url, flipped); }, "the update signature does not verify"},
        {"another key", [&] { offer("0.1.30", other.sign(archive_)); }, "the update is signed with another key"},
        {"a stalled archive",
         [&] { serve(archive_url, common::fail(std::string(archive_url) + ": nothing received")); },
         std::string(archive_url) + ": nothing received"},
        {"a malformed document", [&] { serve(endpoint, std::string("{\"version\":")); },
         "release document: EOF while parsing a value at line 1 column 11"},
        {"a malformed signature", [&] { offer("0.1.30", "bm90IGEgc2lnbmF0dXJl"); },
         "the update signature is not a minisign signature"},
    };
    // Taken once before the loop, so files left behind by one case would also fail the later ones.
    const auto before = testing_support::snapshot(temp_.path(), temp_ / ".local");
    for (const auto& c : cases) {
        c.arrange();
        const int asked = fetched(endpoint);
        EXPECT_EQ(call("web_updates_check", "{}"),
                  R"({"state":"up-to-date","shell":{"state":"failed","error":")" + c.error + R"("}})")
            << c.what;
        // The clock stands still, yet each call sends a request: the page's road has no throttle,
        // and a failed check leaves nothing for `known` to return.
        EXPECT_EQ(fetched(endpoint), asked + 1) << c.what;
        EXPECT_FALSE(held()) << c.what;
        EXPECT_EQ(testing_support::snapshot(temp_.path(), temp_ / ".local"), before) << c.what;
        // Restores the good archive and offer, so the next case starts with a single fault.
        serve(archive_url, archive_);
        offer("0.1.30", signer_.sign(archive_));
    }
}

TEST_F(ShellUpdate, AnInstallThatDoesNotUpdateItselfIsOnlyToldOfTheVersion) {
    fs::remove(install_ / ".tolvo-desktop-install");
    EXPECT_EQ(call("web_updates_check", "{}"),
              R"({"state":"up-to-date","shell":{"state":"available","version":"0.1.30"}})");
    EXPECT_EQ(fetched(archive_url), 0);
    EXPECT_EQ(call("web_updates_check", "{}"),
              R"({"state":"up-to-date","shell":{"state":"available","version":"0.1.30"}})");
    // The second answer came from the recorded version, without asking for the document again.
    EXPECT_EQ(fetched(endpoint), 1);
    auto known = shell_update::known(app_);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->kind, shell_update::Outcome::available);
}

TEST_F(ShellUpdate, InstallingWithoutAHeldBuildOrFromAnUnfitArchiveKeepsEverything) {
    // Nothing has been checked yet, so the installation stops at the empty slot.
    EXPECT_EQ(call("install_shell_update", "{}"), R"("no shell update is ready")");
    auto entries = testing_support::install_entries();
    // The archive is signed correctly, so the check accepts and holds it. Its entry name climbs
    // out of the target folder, which only the installation refuses.
    entries.push_back({"bin/../../x", "escape"});
    auto bad = testing_support::tar_gz(entries);
    serve(archive_url, bad);
    offer("0.1.30", signer_.sign(bad));
    shell_update::check(app_, false);
    ASSERT_TRUE(held());
    const auto before = testing_support::snapshot(temp_.path());
    LogCapture log({"tolvo_desktop_lib::shell_update"});
    EXPECT_EQ(call("install_shell_update", "{}"), R"("update archive entry \"bin/../../x\" leaves the archive")");
    EXPECT_NE(log.text().find("shell update failed: update archive entry"), std::string::npos);
    // The dialog's text is logged when it is built, so the message can be checked without a
    // window.
    EXPECT_NE(log.text().find("update dialog: The update could not be installed: update archive entry"),
              std::string::npos);
    // The failed installation put the build back, so the user can try again without a new
    // download.
    EXPECT_TRUE(held());
    EXPECT_EQ(testing_support::snapshot(temp_.path()), before);
}

TEST_F(ShellUpdate, ChannelFile) {
    struct Case {
        const char* content;  // none: no file
        const char* channel;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, "beta", false},
        {"{}", "beta", false},
        {R"({"updateChannel":null})", "beta", false},
        {R"({"updateChannel":"stable","other":[1,2]})", "stable", false},
        {R"({"updateChannel":"beta"})", "beta", false},
        {R"({"updateChannel":"Stable"})", "beta", true},
        {R"({"updateChannel":"stable","updateChannel":"beta"})", "beta", false},
        {R"({"updateChannel":"stable"} x)", "beta", false},
        {R"({"updateChannel":1})", "beta", false},
        {"not json", "beta", false},
        {"[\"stable\"]", "beta", false},
    };
    for (const auto& c : cases) {
        // `remove` does not fail on a missing file, so the first pass, which has none yet, works
        // as well.
        fs::remove(home_ / "tolvo-desktop.json");
        if (c.content) testing_support::put(home_ / "tolvo-desktop.json", c.content);
        LogCapture log({"tolvo_desktop_lib::shell_update"});
        EXPECT_EQ(shell_update::channel(home_), c.channel) << (c.content ? c.content : "none");
        // Compares both ways: the warning must appear for "Stable" and must be absent in the other
        // cases.
        EXPECT_EQ(log.text().find(R"(unknown update channel "Stable", using beta)") != std::string::npos, c.warned)
            << (c.content ? c.content : "none");
    }
}

TEST_F(ShellUpdate, TheDownloadsPageFollowsTheLanguage) {
    shell_update::open_downloads_page(app_);
    locale::set_tolvo_language(home_ / "data", locale::Language::de);
    // The address is built before the thread starts, so the language change above cannot alter the
    // first call's link.
    shell_update::open_downloads_page(app_);
    locale::load(home_ / "nothing-here");  // no stored language for the tests after this one
    // The links arrive from detached threads, so this polls for up to 500 times 10 ms, five
    // seconds. It sleeps before taking the lock, so the opener can get in between.
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard guard(lock_);
        if (opened_.size() == 2) break;
    }
    std::lock_guard guard(lock_);
    // The two threads may finish in either order.
    std::sort(opened_.begin(), opened_.end());
    EXPECT_EQ(opened_,
              (std::vector<std::string>{"https://site.test/de/downloads/", "https://site.test/en/downloads/"}));
}

TEST(ShellUpdateText, TablesKeepTheirCharacters) {
    using locale::Language;
    const auto& en = shell_update::text(Language::en);
    EXPECT_STREQ(en.check_label, "Check for Updates \u2026");
    EXPECT_STREQ(shell_update::text(Language::nb).checking_label, "Ser etter oppdateringer \u2026");
    EXPECT_EQ(shell_update::Text::failed(Language::fr, "x"),
              "La recherche de mises \u00e0 jour a \u00e9chou\u00e9\u00a0: x");
    EXPECT_EQ(shell_update::Text::failed_install(Language::de, "x"), "Das Update konnte nicht installiert werden: x");
    EXPECT_EQ(shell_update::Text::ready_question(Language::fr, "0.1.30", "0.1.29"),
              "Tolvo 0.1.30 est t\u00e9l\u00e9charg\u00e9 et pr\u00eat (install\u00e9\u00a0: 0.1.29). Red\u00e9marrer "
              "maintenant pour l'installer\u00a0?");
    EXPECT_EQ(shell_update::Text::up_to_date(Language::nl, "0.1.29"), "Tolvo is up-to-date (versie 0.1.29).");
    EXPECT_EQ(shell_update::Text::available_question(Language::en, "0.1.30", "0.1.29"),
              "Tolvo 0.1.30 is available (this version: 0.1.29). The portable version does not update itself: please "
              "get the new version from the downloads page.");
    for (int l = 0; l < 8; ++l) {
        const auto& t = shell_update::text(static_cast<Language>(l));
        // The language stored in the entry must match the number used to look it up, so a table
        // out of step with the enum shows here.
        EXPECT_EQ(static_cast<int>(t.language), l);
        for (const char* label : {t.check_label, t.checking_label}) {
            // Both labels must end in a space and the single ellipsis character, not three dots.
            EXPECT_TRUE(std::string_view(label).ends_with(" \u2026")) << label;
        }
    }
}

}  // namespace
