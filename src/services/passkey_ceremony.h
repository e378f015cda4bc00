// passkey_ceremony.h — one passkey ceremony: the attempt that the retry loop of passkeys.h repeats, the
// authenticator that carries it out, and the one-shot answer between them.
//
// An attempt first asks, without touching the main thread, whether window "main" is open ("Tolvo's window is not
// open." when not). It then makes a one-shot answer channel, hands the request and the channel's sending half to
// the authenticator, which takes its dialogs to the main thread and its keyring calls to the blocking pool, and
// waits for the answer without a time-out: the user may take as long as they like. The sending half lives in a
// Ceremony; the authenticator holds it through
// Reply handles and ends it with `complete` (a credential) or `fail` (a refusal). The first answer counts and any
// later one is dropped; when the last handle goes without an answer the channel closes, and the attempt answers
// "The passkey request ended unexpectedly.". A failure is classified here: the user's cancellation is "Cancelled"
// and logged nowhere; anything else is logged at warn with its domain, code and description, and is
// "AssociationPending" when the description of it or of an error beneath it mentions the web-credentials
// association, else "AuthorizationFailed".
//
// Threads: `attempt` and `Authenticator::run` run on the run time, and `run` must not block it; Reply may be used
// on any thread.
#pragma once

#include "services/passkeys.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace passkeys {

// What an authenticator hands back at the end of a ceremony that went through.
struct Credential {
    enum class Kind { registration, assertion, other };
    Kind kind;
    std::string id;
    std::optional<std::string> prf_first;
};

// Why a ceremony did not go through: the failing layer's error domain, code and description, and the descriptions
// of the errors beneath it, outermost first.
struct Refusal {
    std::string domain;
    long code = 0;
    std::string description;
    std::vector<std::string> underlying;
};

// The domain of the refusals the authenticator makes itself; `cancelled` is the user's no.
inline constexpr std::string_view own_domain = "tolvo-passkey";
enum OwnCode : long { cancelled = 1, no_passkey = 2 };

class Ceremony;

// A handle on the answer of one ceremony; copies share it.
class Reply {
public:
    explicit Reply(std::shared_ptr<Ceremony> ceremony) : ceremony_(std::move(ceremony)) {}
    void complete(const Credential& credential) const;
    void fail(const Refusal& refusal) const;
    // An answer of the ceremony's own, passed on unclassified.
    void finish(Passkey<Outcome> answer) const;

private:
    std::shared_ptr<Ceremony> ceremony_;
};

// Carries out ceremonies. `run` is called on the run time, returns at once, and ends, sooner or later and on any
// thread, in one answer through `reply` (or by dropping every copy of it).
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual void run(std::shared_ptr<const Request> request, Reply reply) = 0;
};

// Any thread: whether window "main" is open.
using WindowOpen = std::function<bool()>;

// What the two commands run their ceremonies with: managed state, set up once.
struct Passkeys {
    WindowOpen window_open;
    std::shared_ptr<Authenticator> authenticator;
    Sleeper sleep = timer_sleep;
};

asio::awaitable<Passkey<Outcome>> attempt(WindowOpen window_open, std::shared_ptr<Authenticator> authenticator,
                                          std::shared_ptr<const Request> request);

// The answer a credential of that kind gives: registrations carry the backup flags (false, false), assertions none,
// and any other kind is "UnexpectedCredential".
Passkey<Outcome> outcome_of(const Credential& credential);
// The error a refusal gives, with its warn line when it is not the user's cancellation.
PasskeyError error_of(const Refusal& refusal);

}  // namespace passkeys
