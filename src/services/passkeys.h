// passkeys.h — the contract of the two passkey commands: their requests, what a ceremony yields, the answer and the
// error the page receives, and the retry around ceremonies.
//
// Every passkey of the application belongs to one relying party, the build setting `passkey_rp_id`. A request's
// `rpId` must equal it byte for byte and is never passed on; its byte fields are standard base64 (padded, canonical,
// "" for zero bytes) and stay text until `decode_create` / `decode_get` turn them into bytes, in the order of the
// request's keys, so the first bad field is the one named. Every refusal comes from here, before any dialog or
// keyring call. The commands fail with a `PasskeyError`, which crosses the IPC as the object {code, message}.
//
// A ceremony is retried only while it answers "AssociationPending": after waits of 1, 2, 3 and 4 seconds the fifth
// such answer becomes "AuthorizationFailed". The waits are timer sleeps that free the worker. Plain values; the
// decoding and conversions run on any thread, `perform` on the run time.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace passkeys {

enum class Code { invalid_argument, cancelled, authorization_failed, unexpected_credential, association_pending };

// "InvalidArgument", "Cancelled", "AuthorizationFailed", "UnexpectedCredential", "AssociationPending".
std::string_view code_word(Code code);

struct PasskeyError {
    Code code;
    std::string message;
};

template <class T>
using Passkey = Result<T, PasskeyError>;

// The `request` argument of passkey_create, as the page sent it.
struct CreateRequest {
    std::string rp_id;
    std::string challenge;
    std::string user_id;
    std::string user_name;
    std::optional<std::string> display_name;  // absent or null: the user name serves
    std::string prf_salt;
};

// The `request` argument of passkey_get, as the page sent it.
struct GetRequest {
    std::string rp_id;
    std::string challenge;
    std::vector<std::string> allow_credential_ids;  // absent: empty, which means any passkey of the relying party
    std::string prf_salt;
};

// The decoded requests, shared read-only with the main thread and the blocking pool for the length of a command.
struct Create {
    std::string challenge;
    std::string user_id;
    std::string user_name;
    std::string display_name;
    std::string prf_salt;
};
struct Get {
    std::string challenge;
    std::vector<std::string> allow_credentials;  // in request order
    std::string prf_salt;
};
using Request = std::variant<Create, Get>;

// What one successful ceremony yields.
struct Outcome {
    std::string credential_id;
    std::optional<std::string> prf_first;
    std::optional<std::pair<bool, bool>> backup;  // (eligible, state): registrations only
};

// Standard base64 text to bytes; "{field} must be base64" otherwise.
Passkey<std::string> decode(std::string_view text, std::string_view field);

Passkey<Create> decode_create(const CreateRequest& request, std::string_view rp_id);
Passkey<Get> decode_get(const GetRequest& request, std::string_view rp_id);

// {"credentialId", "prfFirst"?, "backupEligible"?, "backupState"?}: absent values leave their keys out.
common::json::Value result_json(const Outcome& outcome);
// {"code", "message"}.
common::json::Value error_json(const PasskeyError& error);

using Attempt = std::function<asio::awaitable<Passkey<Outcome>>()>;
using Sleeper = std::function<asio::awaitable<void>(std::chrono::seconds)>;

// A timer sleep on the calling coroutine's executor.
asio::awaitable<void> timer_sleep(std::chrono::seconds wait);

// Runs `attempt` until it answers something other than "AssociationPending" or the waits run out.
asio::awaitable<Passkey<Outcome>> perform(Attempt attempt, Sleeper sleep);

}  // namespace passkeys

template <>
struct common::json::detail::Decoder<passkeys::CreateRequest> {
    static Result<passkeys::CreateRequest> decode(const Value& value);
};
template <>
struct common::json::detail::Decoder<passkeys::GetRequest> {
    static Result<passkeys::GetRequest> decode(const Value& value);
};
