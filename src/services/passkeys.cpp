/*
 * Carries the two passkey commands between JSON and bytes, and reruns a ceremony whose association
 * is still pending. The `Decoder` specialisations at the end read a request as text;
 * `decode_create` and `decode_get` then check its relying party and turn its base64 fields into
 * bytes. `perform` drives an attempt supplied by the caller, and `result_json` or `error_json`
 * shapes what it answers. The steps share no mutable state, so the order matters only along one
 * request's path.
 */
#include "services/passkeys.h"

#include "common/base64.h"
#include "common/log.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace passkeys {
namespace {

PasskeyError invalid(std::string message) { return PasskeyError{Code::invalid_argument, std::move(message)}; }

Passkey<void> check_rp(std::string_view given, std::string_view rp_id) {
    if (given != rp_id) return invalid("Passkeys in this app are bound to " + std::string(rp_id));
    return {};
}

}  // namespace

std::string_view code_word(Code code) {
    switch (code) {
        case Code::invalid_argument: return "InvalidArgument";
        case Code::cancelled: return "Cancelled";
        case Code::authorization_failed: return "AuthorizationFailed";
        case Code::unexpected_credential: return "UnexpectedCredential";
        case Code::association_pending: return "AssociationPending";
    }
    // Reached only by a value outside the enumeration, since the switch has a case for each
    // enumerator. Leaving out a default lets compilers that check enum switches point at a code
    // added without a word.
    return "AuthorizationFailed";
}

Passkey<std::string> decode(std::string_view text, std::string_view field) {
    auto bytes = common::base64::decode(text);
    if (!bytes) return invalid(std::string(field) + " must be base64");
    return std::move(*bytes);
}

Passkey<Create> decode_create(const CreateRequest& request, std::string_view rp_id) {
    // `TRY` returns the first error, so the order of these statements decides which refusal the
    // page sees when several fields are bad.
    TRY(check_rp(request.rp_id, rp_id));
    Create create;
    create.challenge = TRY(decode(request.challenge, "challenge"));
    create.user_id = TRY(decode(request.user_id, "userId"));
    create.user_name = request.user_name;
    // Only a missing name falls back to the user name; an empty one is a value and stays empty.
    create.display_name = request.display_name.value_or(request.user_name);
    create.prf_salt = TRY(decode(request.prf_salt, "prfSalt"));
    return create;
}

Passkey<Get> decode_get(const GetRequest& request, std::string_view rp_id) {
    TRY(check_rp(request.rp_id, rp_id));
    Get get;
    get.challenge = TRY(decode(request.challenge, "challenge"));
    for (const auto& id : request.allow_credential_ids) {
        // One bad id refuses the whole request, and the message names the list, not the position
        // in it.
        get.allow_credentials.push_back(TRY(decode(id, "allowCredentialIds")));
    }
    get.prf_salt = TRY(decode(request.prf_salt, "prfSalt"));
    return get;
}

common::json::Value result_json(const Outcome& outcome) {
    common::json::Value result = common::json::Value::object();
    result["credentialId"] = common::base64::encode(outcome.credential_id);
    // Tests whether a value is present, not whether it has bytes, so an empty one would still get
    // its key.
    if (outcome.prf_first) result["prfFirst"] = common::base64::encode(*outcome.prf_first);
    if (outcome.backup) {
        result["backupEligible"] = outcome.backup->first;
        result["backupState"] = outcome.backup->second;
    }
    return result;
}

common::json::Value error_json(const PasskeyError& error) {
    common::json::Value value = common::json::Value::object();
    value["code"] = code_word(error.code);
    value["message"] = error.message;
    return value;
}

asio::awaitable<void> timer_sleep(std::chrono::seconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    asio::error_code ignored;
    // The redirected error keeps an aborted wait from throwing: the sleep just ends early and the
    // caller goes on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Both callables are taken by value so that they live in the coroutine frame across its
// suspensions.
asio::awaitable<Passkey<Outcome>> perform(Attempt attempt, Sleeper sleep) {
    static auto log = logging::target("tolvo_desktop_lib::passkeys");
    using std::chrono_literals::operator""s;
    constexpr std::array waits = {1s, 2s, 3s, 4s};
    std::size_t next = 0;
    for (;;) {
        auto answer = co_await attempt();
        if (answer || answer.error().code != Code::association_pending) co_return answer;
        // Tested before sleeping, which keeps `waits[next]` in range and avoids a wait that no
        // attempt would follow. The code changes but the last message is kept.
        if (next == waits.size()) co_return PasskeyError{Code::authorization_failed, answer.error().message};
        log->info("passkey association not verified yet, retrying in {} s", waits[next].count());
        co_await sleep(waits[next++]);
    }
}

}  // namespace passkeys

using common::json::Object;

Result<passkeys::CreateRequest> common::json::detail::Decoder<passkeys::CreateRequest>::decode(const Value& value) {
    // A request may also arrive as an array, whose elements follow the order of these keys.
    auto object = TRY(Object::of_record(value, "struct CreateRequest",
                                        {"rpId", "challenge", "userId", "userName", "displayName", "prfSalt"}));
    passkeys::CreateRequest request;
    request.rp_id = TRY(object.required<std::string>("rpId"));
    request.challenge = TRY(object.required<std::string>("challenge"));
    request.user_id = TRY(object.required<std::string>("userId"));
    request.user_name = TRY(object.required<std::string>("userName"));
    request.display_name = TRY(object.maybe<std::string>("displayName"));
    request.prf_salt = TRY(object.required<std::string>("prfSalt"));
    return request;
}

Result<passkeys::GetRequest> common::json::detail::Decoder<passkeys::GetRequest>::decode(const Value& value) {
    auto object =
        TRY(Object::of_record(value, "struct GetRequest", {"rpId", "challenge", "allowCredentialIds", "prfSalt"}));
    passkeys::GetRequest request;
    request.rp_id = TRY(object.required<std::string>("rpId"));
    request.challenge = TRY(object.required<std::string>("challenge"));
    // Only an absent list becomes empty; an explicit null is refused as not being a sequence.
    request.allow_credential_ids = TRY(object.defaulted<std::vector<std::string>>("allowCredentialIds", {}));
    request.prf_salt = TRY(object.required<std::string>("prfSalt"));
    return request;
}
