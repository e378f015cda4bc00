// passkey_keyring.h — the authenticator of this shell: passkeys kept as items of the user's keyring through the
// Secret Service, with the user's consent asked in a dialog on the main window.
//
// A passkey is a random 32-byte credential id and a random 32-byte PRF secret. Its item has the schema
// "<bundle identifier>.Passkey", the attributes "rp" (the relying party), "credential" and "user" (standard base64
// of the credential id and the user handle), the label "Tolvo passkey for {userName}" and as its secret the compact
// JSON {"prfSecret", "userName", "displayName", "created"} (the secret in standard base64, the creation time in
// RFC 3339, UTC, with milliseconds). The secret lives only there: no file holds it, no log line shows it or the PRF
// output, and nothing here deletes or replaces an item (a new passkey always has a new random id). The PRF output is
// WebAuthn's rule for PRF over hmac-secret: HMAC-SHA-256(secret, SHA-256("WebAuthn PRF" || 0x00 || salt)).
//
// The user verifies with the dialog and the keyring's own unlock; Cancel, Escape and a dismissed unlock prompt are
// the user's cancellation. Dialogs run on the main thread; every keyring call runs on the blocking pool, since the
// Secret Service may show its unlock prompt and wait for the user.
#pragma once

#include "platform/app.h"
#include "services/passkey_ceremony.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace passkeys::keyring {

struct Item {
    std::string credential_id;  // bytes
    std::string user_id;        // bytes
    std::string prf_secret;     // bytes
    std::string user_name;
    std::string display_name;
    std::string created;  // "2026-12-19T11:24:18.250Z"
};

std::string prf(std::string_view secret, std::string_view salt);

// The item's secret text, and an item's fields back from it and its attributes; none when the text is not such a
// secret (an item of our schema that something else wrote).
std::string secret_text(const Item& item);
std::optional<Item> read_item(std::string_view secret, std::string_view credential, std::string_view user);

// With an allow list: its passkeys in its order, each once; without: every passkey, oldest first.
std::vector<Item> narrow(std::vector<Item> items, const std::vector<std::string>& allow);

// The keyring itself. Blocking: pool threads only.
Result<void, Refusal> store(std::string_view rp_id, const Item& item);
Result<std::vector<Item>, Refusal> find(std::string_view rp_id, const std::vector<std::string>& allow);

// What the user is asked, on the main thread: a yes or no to a new passkey, and which passkey to use (one is
// confirmed, several are chosen from). `done` runs on the main thread.
struct Choice {
    std::string user_name, display_name, created;
};
class Prompts {
public:
    virtual ~Prompts() = default;
    virtual void confirm_create(std::shared_ptr<platform::Window> parent, const Create& create,
                                std::function<void(bool)> done) = 0;
    virtual void choose(std::shared_ptr<platform::Window> parent, const std::vector<Choice>& passkeys,
                        std::function<void(std::optional<std::size_t>)> done) = 0;
};

// Message dialogs on the parent, in the interface language of the moment each one shows.
std::shared_ptr<Prompts> dialogs();

class KeyringAuthenticator : public Authenticator {
public:
    KeyringAuthenticator(platform::App& app, std::shared_ptr<Prompts> prompts, std::string rp_id)
        : app_(app), prompts_(std::move(prompts)), rp_id_(std::move(rp_id)) {}
    void run(std::shared_ptr<const Request> request, Reply reply) override;

private:
    void create(std::shared_ptr<const Request> request, Reply reply);
    void get(std::shared_ptr<const Request> request, Reply reply);

    platform::App& app_;
    std::shared_ptr<Prompts> prompts_;
    std::string rp_id_;
};

// Whether the session bus has or can start "org.freedesktop.secrets", asked with a short time-out.
bool secret_service_on_bus();

// TOLVO_DESKTOP_PASSKEYS exactly "1", else `probe`; false is logged at info.
bool available(const std::function<bool()>& probe = secret_service_on_bus);

}  // namespace passkeys::keyring
