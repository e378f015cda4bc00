/*
 * Lets a coroutine await an answer that an authenticator gives through a callback handle. The
 * attempt waits on a channel whose sending side belongs to a Ceremony shared by the Reply copies.
 * Credentials and refusals are first turned into a passkey answer, then sent by the Ceremony;
 * destroying it unanswered closes the channel, which also ends the wait.
 */
#include "services/passkey_ceremony.h"

#include "common/log.h"
#include "common/text.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace passkeys {

// The channel holds at most the one answer, so a send never waits; a closed channel is an answer that never came.
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Passkey<Outcome>>)>;

class Ceremony {
public:
    explicit Ceremony(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // After an answer channel_ is already null and there is nothing to close.
    ~Ceremony() {
        if (channel_) channel_->close();
    }
    Ceremony(const Ceremony&) = delete;
    Ceremony& operator=(const Ceremony&) = delete;

    void finish(Passkey<Outcome> answer) {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard guard(lock_);
            // Taking the pointer under the lock settles a race: of two threads answering at once,
            // one gets the channel and the other gets null and drops its answer. The send itself
            // runs outside the lock.
            channel = std::exchange(channel_, nullptr);
        }
        if (channel) channel->try_send(asio::error_code(), std::optional<Passkey<Outcome>>(std::move(answer)));
    }

private:
    std::mutex lock_;
    std::shared_ptr<Channel> channel_;  // emptied by the first answer
};

void Reply::complete(const Credential& credential) const { ceremony_->finish(outcome_of(credential)); }
// The refusal is classified before the Ceremony decides whether it still counts, so a late one is
// dropped but still logged.
void Reply::fail(const Refusal& refusal) const { ceremony_->finish(error_of(refusal)); }
void Reply::finish(Passkey<Outcome> answer) const { ceremony_->finish(std::move(answer)); }

Passkey<Outcome> outcome_of(const Credential& credential) {
    switch (credential.kind) {
        // Nothing here syncs: a lost keyring is a lost passkey, and the page must not be told otherwise.
        case Credential::Kind::registration:
            return Outcome{credential.id, credential.prf_first, std::pair(false, false)};
        case Credential::Kind::assertion: return Outcome{credential.id, credential.prf_first, std::nullopt};
        case Credential::Kind::other: break;
    }
    return PasskeyError{Code::unexpected_credential, "The system returned an unexpected credential type."};
}

PasskeyError error_of(const Refusal& refusal) {
    // Domain and code must both match: code 1 from another domain is an ordinary failure.
    // Returning here also comes before the warn line.
    if (refusal.domain == own_domain && refusal.code == cancelled) return {Code::cancelled, "The user cancelled."};
    static auto log = logging::target("tolvo_desktop_lib::passkeys");
    log->warn("passkey ceremony failed: {} {} {}", refusal.domain, refusal.code, refusal.description);
    auto mentions = [](std::string_view description) {
        // The text is lowered first, so the phrase searched for must stay in lower case.
        return common::ascii_lower(description).find("webcredentials association") != std::string::npos;
    };
    // A general outer description still gives association_pending when one of the underlying ones
    // has the phrase.
    bool pending = mentions(refusal.description) || std::any_of(refusal.underlying.begin(), refusal.underlying.end(),
                                                                [&](const auto& d) { return mentions(d); });
    return {pending ? Code::association_pending : Code::authorization_failed, refusal.description};
}

asio::awaitable<Passkey<Outcome>> attempt(WindowOpen window_open, std::shared_ptr<Authenticator> authenticator,
                                          std::shared_ptr<const Request> request) {
    if (!window_open()) co_return PasskeyError{Code::authorization_failed, "Tolvo's window is not open."};
    // With room for one answer, an authenticator that replies inside run, before the receive below
    // starts, loses nothing.
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    // The Reply is a temporary and this coroutine keeps no handle of its own. Holding one across
    // the wait would keep the Ceremony alive, and an authenticator that dropped its copies would
    // leave the receive waiting forever.
    authenticator->run(request, Reply(std::make_shared<Ceremony>(channel)));
    // as_tuple delivers the closed channel as an error value instead of an exception, so the next
    // line can turn it into a PasskeyError.
    auto [error, answer] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error || !answer) co_return PasskeyError{Code::authorization_failed, "The passkey request ended unexpectedly."};
    co_return std::move(*answer);
}

}  // namespace passkeys
