// The passkey commands' contract, with a scripted authenticator in place of the keyring: what the IPC layer refuses,
// what the checks refuse and in which order, the answers' keys, the retry of unverified associations, and the
// one-shot answer of an attempt (a window that is not open, a second answer, an answer that never comes).
#include "command_test.h"
#include "common/build_settings.h"
#include "log_capture.h"
#include "services/commands.h"
#include "services/passkey_ceremony.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <deque>

namespace {

using namespace passkeys;
using common::json::dump;

// Stores the result through a reference, so `out` must outlive the coroutine; `run` keeps it on
// its stack until the context has finished. `emplace` spares T a default constructor.
template <class T>
asio::awaitable<void> into(std::optional<T>& out, asio::awaitable<T> work) {
    out.emplace(co_await std::move(work));
}

// Drives a coroutine to its end on a context of its own, on the calling thread. `co_spawn` counts
// as outstanding work until the coroutine ends, so `io.run()` also waits for an answer that
// another thread delivers.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, into(out, std::move(work)), asio::detached);
    io.run();
    return std::move(*out);
}

asio::awaitable<void> no_wait() { co_return; }

// Flattens success and failure alike into JSON text, so one string comparison covers the keys,
// their order and their values.
std::string text(const Passkey<Outcome>& answer) {
    return answer ? dump(result_json(*answer)) : dump(error_json(answer.error()));
}

// Answers each run with the next step; the last step repeats.
struct Scripted : Authenticator {
    std::deque<std::function<void(const Reply&)>> steps;
    // Counts the calls that reached the authenticator, which lets a test show that a refusal came
    // before any ceremony.
    int runs = 0;
    void run(std::shared_ptr<const Request>, Reply reply) override {
        ++runs;
        // Copied before the pop, which destroys the front element. `steps` must hold at least one
        // entry whenever this runs; with two, a third run repeats the second.
        auto step = steps.front();
        if (steps.size() > 1) steps.pop_front();
        step(reply);
    }
};

// The refusal is captured by value because the step runs after this function has returned, and
// possibly more than once.
std::function<void(const Reply&)> refuse(Refusal refusal) {
    return [refusal](const Reply& reply) { reply.fail(refusal); };
}
std::function<void(const Reply&)> give(Credential credential) {
    return [credential](const Reply& reply) { reply.complete(credential); };
}
const Refusal pending{"com.example.auth", 1004, "The webcredentials association is not verified yet", {}};
// `Code` is a scoped enum, so `cancelled` here is not `Code::cancelled` but the number a refusal
// carries. It means a cancel only together with this domain, and the description "no" never
// reaches the page.
const Refusal user_cancelled{std::string(own_domain), cancelled, "no", {}};

struct Ceremonies {
    std::shared_ptr<Scripted> authenticator = std::make_shared<Scripted>();
    bool open = true;
    std::vector<long> waits;

    WindowOpen window_open() {
        // Captures `this`, so the object must stay in place while the callable is in use; in
        // return, a later change of `open` takes effect at the next call.
        return [this] { return open; };
    }
    // Records the seconds asked for and returns at once, so the tests check the retry schedule
    // without spending its ten seconds.
    Sleeper sleeper() {
        return [this](std::chrono::seconds wait) {
            waits.push_back(wait.count());
            return no_wait();
        };
    }
    // Runs the real retry loop around the real `attempt`; only the window, the authenticator and
    // the sleep are replaced. The request is built already decoded, so the base64 checks play no
    // part, and each retry shares the same one.
    Passkey<Outcome> perform_get() {
        auto request = std::make_shared<const Request>(Get{"c", {}, "s"});
        return run(
            passkeys::perform([this, request] { return attempt(window_open(), authenticator, request); }, sleeper()));
    }
};

TEST(PasskeyRequests, RefusalsComeInTheOrderOfTheKeys) {
    const std::string rp = build_settings::passkey_rp_id;
    // clang-format off
    struct Case { CreateRequest request; std::string refusal; };
    const Case cases[] = {
        {{"TOLVO.APP", "bad", "AA==", "u", {}, "AA=="}, "Passkeys in this app are bound to " + rp},  // first
        {{rp, "AQI", "AQI=", "u", {}, "AA=="}, "challenge must be base64"},        // unpadded
        {{rp, "-w==", "AQI=", "u", {}, "AA=="}, "challenge must be base64"},       // URL-safe alphabet
        {{rp, "_w==", "AQI=", "u", {}, "AA=="}, "challenge must be base64"},
        {{rp, "AQ I=", "AQI=", "u", {}, "AA=="}, "challenge must be base64"},      // white space
        {{rp, "AQJ=", "AQI=", "u", {}, "AA=="}, "challenge must be base64"},       // unused bits set
        {{rp, "bad", "bad", "u", {}, "bad"}, "challenge must be base64"},
        {{rp, "AA==", "bad", "u", {}, "bad"}, "userId must be base64"},
        {{rp, "", "", "u", {}, "bad"}, "prfSalt must be base64"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto decoded = decode_create(c.request, rp);
        // Stops the test here if the request was accepted, since the next lines read an error that
        // would not exist.
        ASSERT_FALSE(decoded) << c.refusal;
        EXPECT_EQ(decoded.error().code, Code::invalid_argument);
        EXPECT_EQ(decoded.error().message, c.refusal);
    }

    auto empty = decode_create({rp, "", "", "u", {}, ""}, rp);  // "" is zero bytes
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->challenge, "");
    EXPECT_EQ(empty->display_name, "u");  // absent or null: the user name
    EXPECT_EQ(decode_create({rp, "AQI=", "AA==", "u", "", "AA=="}, rp)->display_name, "");
    EXPECT_EQ(decode_create({rp, "AQI=", "AA==", "u", {}, "AA=="}, rp)->challenge, std::string("\x01\x02"));

    // The second id lacks its padding and prfSalt is bad too; the list is named because it is
    // decoded first.
    EXPECT_EQ(decode_get({rp, "AA==", {"AQI=", "AQI"}, "bad"}, rp).error().message,
              "allowCredentialIds must be base64");
    EXPECT_EQ(decode_get({rp, "AA==", {"AQI="}, "bad"}, rp).error().message, "prfSalt must be base64");
    auto get = decode_get({rp, "AA==", {"AQI=", "AA=="}, "dG9sdm8="}, rp);
    ASSERT_TRUE(get);
    // The zero byte is built by count, as a "\0" literal would be read as an empty C string.
    EXPECT_EQ(get->allow_credentials, (std::vector<std::string>{"\x01\x02", std::string(1, '\0')}));
    EXPECT_EQ(get->prf_salt, "tolvo");
}

TEST(PasskeyAnswers, KeepTheirKeyOrderAndLeaveAbsentOnesOut) {
    using Kind = Credential::Kind;
    // No backup flags are given here, yet a registration reports both as false, while the
    // assertions below leave the keys out.
    EXPECT_EQ(text(outcome_of({Kind::registration, "\x01\x02", "\x03\x04"})),
              R"({"credentialId":"AQI=","prfFirst":"AwQ=","backupEligible":false,"backupState":false})");
    EXPECT_EQ(text(outcome_of({Kind::registration, "\x01\x02", std::nullopt})),
              R"({"credentialId":"AQI=","backupEligible":false,"backupState":false})");
    EXPECT_EQ(text(outcome_of({Kind::assertion, "\x01\x02", "\x03\x04"})),
              R"({"credentialId":"AQI=","prfFirst":"AwQ="})");
    EXPECT_EQ(text(outcome_of({Kind::assertion, "\x01\x02", std::nullopt})), R"({"credentialId":"AQI="})");
    EXPECT_EQ(text(outcome_of({Kind::other, "\x01", std::nullopt})),
              R"({"code":"UnexpectedCredential","message":"The system returned an unexpected credential type."})");
}

TEST(PasskeyRefusals, TheUserIsQuietTheRestIsLoggedAndTheChainIsWalked) {
    struct Case {
        Refusal refusal;
        Code code;
        bool logged;
    };
    // The last row's own description says nothing of an association; an entry further down its
    // chain does, in different letter case, and that alone makes it pending.
    const Case cases[] = {
        {user_cancelled, Code::cancelled, false},
        {{"secret-error", cancelled, "locked", {}}, Code::authorization_failed, true},  // our code, another domain
        {{"g-dbus-error-quark", 2, "The name is not activatable", {}}, Code::authorization_failed, true},
        {pending, Code::association_pending, true},
        {{"outer", 7, "Could not finish", {"network down", "WEBCREDENTIALS Association missing"}},
         Code::association_pending,
         true},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps an earlier case's warning from satisfying a later
        // one.
        testing_support::LogCapture log({"tolvo_desktop_lib::passkeys"});
        auto error = error_of(c.refusal);
        EXPECT_EQ(error.code, c.code) << c.refusal.description;
        // Only a cancel gets a fixed message. The others keep the outer description, even where an
        // entry of the chain decided the code.
        EXPECT_EQ(error.message, c.code == Code::cancelled ? "The user cancelled." : c.refusal.description);
        // Comparing the search result with `logged` checks both ways: the warning must be there
        // for failures and must be missing for a cancel.
        EXPECT_EQ(log.text().find("[warning] passkey ceremony failed: " + c.refusal.domain + " " +
                                  std::to_string(c.refusal.code) + " " + c.refusal.description) != std::string::npos,
                  c.logged)
            << log.text();
    }
}

TEST(PasskeyRetries, WaitOneToFourSecondsThenGiveUpWithTheLastMessage) {
    testing_support::LogCapture log({"tolvo_desktop_lib::passkeys"});
    Ceremonies ceremonies;
    auto last = pending;
    // A description of its own tells the fifth answer from the four before it, so the final
    // message shows which one was kept.
    last.description = "fifth";
    ceremonies.authenticator->steps = {refuse(pending), refuse(pending), refuse(pending), refuse(pending),
                                       refuse(last)};
    EXPECT_EQ(text(ceremonies.perform_get()), R"({"code":"AuthorizationFailed","message":"fifth"})");
    EXPECT_EQ(ceremonies.authenticator->runs, 5);
    EXPECT_EQ(ceremonies.waits, (std::vector<long>{1, 2, 3, 4}));
    for (int wait = 1; wait <= 4; ++wait) {
        EXPECT_NE(
            log.text().find("[info] passkey association not verified yet, retrying in " + std::to_string(wait) + " s"),
            std::string::npos);
    }

    Ceremonies recovers;
    // One pending answer and then a success: a single wait of one second, and the loop ends at
    // once.
    recovers.authenticator->steps = {refuse(pending), give({Credential::Kind::assertion, "\x01", std::nullopt})};
    EXPECT_EQ(text(recovers.perform_get()), R"({"credentialId":"AQ=="})");
    EXPECT_EQ(recovers.waits, (std::vector<long>{1}));

    Ceremonies cancels;
    // The second step would succeed, so a retry after the cancel would show up in the answer as
    // well as in the run count.
    cancels.authenticator->steps = {refuse(user_cancelled), give({Credential::Kind::assertion, "\x01", std::nullopt})};
    EXPECT_EQ(text(cancels.perform_get()), R"({"code":"Cancelled","message":"The user cancelled."})");
    EXPECT_EQ(cancels.authenticator->runs, 1);
    EXPECT_TRUE(cancels.waits.empty());
}

TEST(PasskeyAttempts, AnswerOnceAndNeverHang) {
    Ceremonies closed;
    // No steps are scripted, because the closed window must end the attempt before the
    // authenticator is called.
    closed.open = false;
    EXPECT_EQ(text(closed.perform_get()), R"({"code":"AuthorizationFailed","message":"Tolvo's window is not open."})");
    EXPECT_EQ(closed.authenticator->runs, 0);  // nothing was asked of the main thread or the keyring

    Ceremonies twice;
    // The first answer stands: the later failure and the second credential, whose id would read
    // "Ag==", must both be ignored.
    twice.authenticator->steps = {[](const Reply& reply) {
        reply.complete({Credential::Kind::assertion, "\x01", std::nullopt});
        reply.fail(user_cancelled);
        reply.complete({Credential::Kind::assertion, "\x02", std::nullopt});
    }};
    EXPECT_EQ(text(twice.perform_get()), R"({"credentialId":"AQ=="})");

    Ceremonies dropped;
    // The step neither answers nor keeps a copy of the reply, so nobody is left to answer and the
    // attempt has to end with an error of its own.
    dropped.authenticator->steps = {[](const Reply&) {}};
    EXPECT_EQ(text(dropped.perform_get()),
              R"({"code":"AuthorizationFailed","message":"The passkey request ended unexpectedly."})");

    // An answer that comes later, from another thread, after the authenticator's run has returned.
    Ceremonies later;
    std::thread answering;
    later.authenticator->steps = {[&answering](const Reply& reply) {
        // The reply is copied into the thread because the reference is only good during the step.
        // The delay gives the authenticator's run time to return first.
        answering = std::thread([reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reply.complete({Credential::Kind::registration, "\x01", "\x02"});
        });
    }};
    EXPECT_EQ(text(later.perform_get()),
              R"({"credentialId":"AQ==","prfFirst":"Ag==","backupEligible":false,"backupState":false})");
    // A `std::thread` destroyed while still joinable ends the program, so it is joined before
    // leaving the scope.
    answering.join();
}

class PasskeyCommands : public testing_support::CommandTest {
protected:
    // Puts the scripted parts into the state that the commands find through the app. The body runs
    // after `ceremonies_` is constructed, so its callables may point at it. The authenticator is
    // shared, so a test can replace the steps later and the commands will follow the new ones.
    PasskeyCommands() : CommandTest(services::commands()) {
        auto state = std::make_shared<Passkeys>();
        state->window_open = ceremonies_.window_open();
        state->authenticator = ceremonies_.authenticator;
        state->sleep = ceremonies_.sleeper();
        app_.manage(state);
        // The default answer succeeds; its bytes 05 and 06 appear as "BQ==" and "Bg==" in the
        // results.
        ceremonies_.authenticator->steps = {give({Credential::Kind::assertion, "\x05", "\x06"})};
    }
    Ceremonies ceremonies_;
};

TEST_F(PasskeyCommands, TheIpcLayerRefusesWhatItCannotReadAndTheChecksComeBeforeAnyCeremony) {
    const std::string rp = build_settings::passkey_rp_id;
    // What the IPC layer refuses is a plain JSON string, hence the `dump` around these texts;
    // failures of the commands' own checks are objects with a code and a message.
    const std::string get = "invalid args `request` for command `passkey_get`: ";
    const std::string create = "invalid args `request` for command `passkey_create`: ";
    // clang-format off
    const std::pair<const char*, std::string> refused[] = {
        {"passkey_get", R"("invalid args `request` for command `passkey_get`: command passkey_get missing required key request")"},
        {"passkey_get", dump(get + "missing field `challenge`")},
        {"passkey_get", dump(get + "invalid type: null, expected a string")},
        {"passkey_get", dump(get + "invalid type: null, expected a sequence")},
        {"passkey_get", dump(get + "invalid type: integer `5`, expected a string")},
        {"passkey_create", dump(create + "missing field `userName`")},
        {"passkey_create", dump(create + "invalid type: boolean `true`, expected a string")},
    };
    // Entry i belongs to entry i of `refused`, so both lists must grow together and keep the same
    // order.
    const std::string bodies[] = {
        R"({})",
        R"({"request":{"rpId":"x","prfSalt":"AA=="}})",
        R"({"request":{"rpId":"x","challenge":"AA==","prfSalt":null}})",
        R"({"request":{"rpId":"x","challenge":"AA==","allowCredentialIds":null,"prfSalt":"AA=="}})",
        R"({"request":{"rpId":"x","challenge":"AA==","allowCredentialIds":[5],"prfSalt":"AA=="}})",
        R"({"request":{"rpId":"x","challenge":"AA==","userId":"AA==","prfSalt":"AA=="}})",
        R"({"request":{"rpId":"x","challenge":"AA==","userId":"AA==","userName":"u","displayName":true,"prfSalt":"AA=="}})",
    };
    // clang-format on
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        EXPECT_EQ(call(refused[i].first, bodies[i].c_str()), refused[i].second) << bodies[i];
    }
    const std::string twice = R"({"request":{"rpId":"a","rpId":"b","challenge":"AA==","prfSalt":"AA=="}})";
    // `rfind` from position 0 can match only at the start, so this fixes the prefix for a repeated
    // key and leaves the wording after it open.
    EXPECT_EQ(call("passkey_get", twice.c_str()).rfind("\"invalid args `request` for command `passkey_get`: ", 0), 0u);

    // Readable in full, with the optional id list left out, so it gets past the IPC layer and
    // fails at the relying party check.
    const std::string other_rp = R"({"request":{"rpId":"other.example","challenge":"AA==","prfSalt":"AA=="}})";
    EXPECT_EQ(call("passkey_get", other_rp.c_str()),
              R"({"code":"InvalidArgument","message":"Passkeys in this app are bound to )" + rp + R"("})");
    // Covers each call above: neither the unreadable requests nor the foreign relying party
    // reached the authenticator.
    EXPECT_EQ(ceremonies_.authenticator->runs, 0);
}

TEST_F(PasskeyCommands, AnswerTheCeremonyAsJsonAndItsFailureAsAnObject) {
    const std::string rp = build_settings::passkey_rp_id;
    const std::string get = R"({"request":{"rpId":")" + rp + R"(","challenge":"AA==","prfSalt":"AA=="}})";
    EXPECT_EQ(call("passkey_get", get.c_str()), R"({"credentialId":"BQ==","prfFirst":"Bg=="})");
    // The array form of a request reads the same.
    const std::string array = R"({"request":[")" + rp + R"(","AA==",["BQ=="],"AA=="]})";
    EXPECT_EQ(call("passkey_get", array.c_str()), R"({"credentialId":"BQ==","prfFirst":"Bg=="})");

    ceremonies_.authenticator->steps = {refuse(user_cancelled)};
    // Leaves out displayName, which is optional, so the request reaches the ceremony and the
    // cancel comes from there.
    const std::string create =
        R"({"request":{"rpId":")" + rp + R"(","challenge":"AA==","userId":"AQ==","userName":"ana","prfSalt":"AA=="}})";
    EXPECT_EQ(call("passkey_create", create.c_str()), R"({"code":"Cancelled","message":"The user cancelled."})");
}

}  // namespace
