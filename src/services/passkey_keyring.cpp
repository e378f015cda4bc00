/*
 * Answers passkey requests from items in the user's keyring. A new passkey goes from the dialog on
 * the main thread to the pool, where a fresh item is stored before the reply completes; a sign-in
 * goes the other way, searching on the pool and then asking on the main thread. The closures
 * between the threads copy the prompts, the relying party and the reply and share the request, so
 * they do not need the authenticator itself, but they hold the App by plain pointer and it must
 * outlive them. Failures travel as a Refusal, and a separate bus check tells whether passkeys are
 * offered at all.
 */
#include "services/passkey_keyring.h"

#include "common/base64.h"
#include "common/build_settings.h"
#include "common/json.h"
#include "common/log.h"
#include "common/quote.h"
#include "platform/gobject.h"
#include "platform/runtime.h"
#include "platform/ui.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace passkeys::keyring {
namespace {

using platform::GErrorOut;
using platform::GRef;

// The size of both the credential id and the PRF secret of a new passkey. read_item refuses a
// secret of any other size, so changing this would make the items already stored unreadable.
constexpr std::size_t key_bytes = 32;
// Applies to each bus call on its own; secret_service_on_bus makes up to two, so together they may
// wait 2 seconds.
constexpr int bus_timeout_ms = 1000;

// The schema borrows the name's characters, so name is static and initialized before it.
// Zero-initializing the struct also ends the attribute list after the third entry. Without the
// flag that ignores the name, libsecret matches the schema name too, so a search does not return
// items of other schemas.
const SecretSchema* schema() {
    static const std::string name = std::string(build_settings::bundle_id) + ".Passkey";
    static const SecretSchema passkey = [] {
        SecretSchema s{};
        s.name = name.c_str();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"rp", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"credential", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &passkey;
}

using Attributes = platform::GOwned<GHashTable, g_hash_table_unref>;

// Keys and values are borrowed: the strings must outlive the table.
Attributes attributes(std::initializer_list<std::pair<const char*, const std::string*>> entries) {
    // The table gets no destroy functions, so freeing it leaves the borrowed strings alone.
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [key, value] : entries) {
        g_hash_table_insert(table.get(), const_cast<char*>(key), const_cast<char*>(value->c_str()));
    }
    return table;
}

// A keyring failure as the ceremony reports it. A collection still locked after its unlock prompt is one the user
// dismissed.
Refusal refusal_of(const GErrorOut& error) {
    // Expects an error that is set, since its domain and message are read here. Only the locked
    // case becomes the user's cancellation; any other failure keeps its own domain and code.
    if (g_error_matches(error.operator->(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return Refusal{std::string(own_domain), cancelled, error->message, {}};
    }
    return Refusal{g_quark_to_string(error->domain), error->code, error->message, {}};
}

Refusal dismissed() { return Refusal{std::string(own_domain), cancelled, "The keyring stayed locked.", {}}; }
Refusal declined() { return Refusal{std::string(own_domain), cancelled, "The user said no.", {}}; }

std::string random_bytes(std::size_t size) {
    // sodium_init may be called again and again: it returns 1 when the library is already set up
    // and a negative number only on failure.
    if (sodium_init() < 0) std::abort();  // no randomness: nothing safe can go on
    std::string bytes(size, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// Milliseconds, so that passkeys made in one second still sort by age.
std::string now_utc() {
    // Seconds and milliseconds both come from this one reading, so they belong to the same moment.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Padding to three digits keeps text order equal to time order: 7 ms is written ".007Z", while
    // ".7Z" would sort after ".250Z".
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

using Service = GRef<SecretService>;

Result<Service, Refusal> service() {
    GErrorOut error;
    auto service = Service::adopt(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service) return refusal_of(error);
    return service;
}

// Window "main" to anchor a dialog, or none after answering that it has gone.
std::shared_ptr<platform::Window> anchor(platform::App& app, const Reply& reply) {
    auto window = app.window("main");
    // The window object can be there without its GTK window, so both are checked. On null the
    // reply has already been answered, and the caller must return without answering it again.
    if (window && window->gtk_window()) return window;
    reply.finish(PasskeyError{Code::authorization_failed, "Tolvo's window is not available."});
    return nullptr;
}

}  // namespace

// The same secret and salt give the same output every time, so a sign-in yields the value the site
// got at registration if it sends the same salt. The salt is hashed with the label first, so the
// HMAC input is 32 bytes whatever the salt's length.
std::string prf(std::string_view secret, std::string_view salt) {
    static constexpr char label[] = "WebAuthn PRF";  // with its terminating zero byte
    unsigned char input[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    // sizeof counts the terminating zero, so 13 bytes go in for the 12 characters; strlen would
    // change every output.
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(label), sizeof label);
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_final(&hash, input);
    std::string output(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_state mac;
    crypto_auth_hmacsha256_init(&mac, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&mac, input, sizeof input);
    crypto_auth_hmacsha256_final(&mac, reinterpret_cast<unsigned char*>(output.data()));
    // The HMAC state is derived from the secret, so it is wiped and not left on the stack.
    sodium_memzero(&mac, sizeof mac);
    return output;
}

// The credential id and user handle are left out because store writes them as attributes, where
// find can filter on them without reading the secret.
std::string secret_text(const Item& item) {
    common::json::Value secret = common::json::Value::object();
    secret["prfSecret"] = common::base64::encode(item.prf_secret);
    secret["userName"] = item.user_name;
    secret["displayName"] = item.display_name;
    secret["created"] = item.created;
    return common::json::dump(secret);
}

std::optional<Item> read_item(std::string_view secret, std::string_view credential, std::string_view user) {
    auto value = common::json::parse(secret);
    if (!value) return std::nullopt;
    auto object = common::json::Object::of(*value, "struct PasskeySecret");
    if (!object) return std::nullopt;
    auto prf_secret = object->required<std::string>("prfSecret");
    auto user_name = object->required<std::string>("userName");
    auto display_name = object->required<std::string>("displayName");
    auto created = object->required<std::string>("created");
    if (!prf_secret || !user_name || !display_name || !created) return std::nullopt;
    auto secret_bytes = common::base64::decode(*prf_secret);
    auto credential_id = common::base64::decode(credential);
    auto user_id = common::base64::decode(user);
    // The user handle only has to decode and may be empty; the credential id must hold at least
    // one byte, and the secret exactly 32.
    if (!secret_bytes || secret_bytes->size() != key_bytes || !credential_id || credential_id->empty() || !user_id) {
        return std::nullopt;
    }
    // Filled by position in the order of Item's fields. All six are strings, so a swap would
    // compile unnoticed.
    return Item{std::move(*credential_id), std::move(*user_id),      std::move(*secret_bytes),
                std::move(*user_name),     std::move(*display_name), std::move(*created)};
}

std::vector<Item> narrow(std::vector<Item> items, const std::vector<std::string>& allow) {
    if (allow.empty()) {
        // The times are UTC texts of one fixed width, so comparing them as text sorts them by age;
        // items with equal times keep the order they came in.
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.created < b.created; });
        return items;
    }
    std::vector<Item> allowed;
    for (std::size_t i = 0; i < allow.size(); ++i) {
        // Skips an id already seen earlier in the list. For {"c", "x", "a", "c"} the last "c" is
        // found at position 0 and dropped, which also avoids looking for an item that was moved
        // out below.
        if (std::find(allow.begin(), allow.begin() + i, allow[i]) != allow.begin() + i) continue;
        auto it =
            std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.credential_id == allow[i]; });
        if (it != items.end()) allowed.push_back(std::move(*it));
    }
    return allowed;
}

Result<void, Refusal> store(std::string_view rp_id, const Item& item) {
    auto keyring = service();
    if (!keyring) return std::move(keyring).failure();
    // Named locals and not temporaries, because the attribute table keeps only pointers into them
    // until the store call is over.
    const std::string rp(rp_id), credential = common::base64::encode(item.credential_id),
                                 user = common::base64::encode(item.user_id);
    auto table = attributes({{"rp", &rp}, {"credential", &credential}, {"user", &user}});
    const std::string label = "Tolvo passkey for " + item.user_name;
    std::string text = secret_text(item);
    auto* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "application/json");
    // The secret value has its own copy of the JSON, so this one can be wiped before the blocking
    // call.
    sodium_memzero(text.data(), text.size());
    GErrorOut error;
    // libsecret updates an existing item when the attributes match. The random credential id among
    // them is what makes each new passkey an item of its own.
    bool stored = secret_service_store_sync(keyring->get(), schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, error.out());
    secret_value_unref(value);
    if (!stored) return refusal_of(error);
    return {};
}

// Filters by attributes first, then loads the secrets of what is left, then parses them. An empty
// list is a success here; get turns it into the refusal for no passkey.
Result<std::vector<Item>, Refusal> find(std::string_view rp_id, const std::vector<std::string>& allow) {
    auto keyring = service();
    if (!keyring) return std::move(keyring).failure();
    const std::string rp(rp_id);
    auto table = attributes({{"rp", &rp}});
    GErrorOut error;
    // ALL returns every match and not just the first, and UNLOCK may prompt the user. Loading
    // secrets is deliberately not among the flags, as that happens further down for the candidates
    // alone.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList* found = secret_service_search_sync(keyring->get(), schema(), table.get(), flags, nullptr, error.out());
    if (error) return refusal_of(error);
    // Owns the list and its items until the function returns; the candidates below hold plain
    // pointers into it.
    std::unique_ptr<GList, void (*)(GList*)> owned(found, [](GList* list) { g_list_free_full(list, g_object_unref); });

    // Only the secrets of the passkeys the request may use are read out of the keyring.
    struct Candidate {
        SecretItem* item;
        std::string credential, user;
    };
    std::vector<Candidate> candidates;
    for (GList* at = found; at; at = at->next) {
        auto* item = SECRET_ITEM(at->data);
        platform::GOwned<GHashTable, g_hash_table_unref> attrs(secret_item_get_attributes(item));
        auto* credential = static_cast<const char*>(g_hash_table_lookup(attrs.get(), "credential"));
        auto* user = static_cast<const char*>(g_hash_table_lookup(attrs.get(), "user"));
        if (!credential || !user) continue;
        if (!allow.empty()) {
            // The allow list holds raw bytes and the attribute base64, so the attribute is decoded
            // before comparing.
            auto id = common::base64::decode(credential);
            if (!id || std::find(allow.begin(), allow.end(), *id) == allow.end()) continue;
        }
        // Still locked after the unlock request, so the whole search ends as a cancellation and no
        // partial list is offered. Items outside the allow list were skipped before this point and
        // cannot cause it.
        if (secret_item_get_locked(item)) return dismissed();
        candidates.push_back({item, credential, user});
    }
    if (!candidates.empty()) {
        GList* wanted = nullptr;
        // Prepending reverses the list, which does no harm: the secrets are loaded into the items
        // themselves, and candidates keeps its own order.
        for (const auto& candidate : candidates) wanted = g_list_prepend(wanted, candidate.item);
        bool loaded = secret_item_load_secrets_sync(wanted, nullptr, error.out());
        g_list_free(wanted);
        if (!loaded) return refusal_of(error);
    }
    std::vector<Item> items;
    for (const auto& candidate : candidates) {
        auto* value = secret_item_get_secret(candidate.item);
        if (!value) return dismissed();
        gsize length = 0;
        const char* bytes = secret_value_get(value, &length);
        auto read = read_item(std::string_view(bytes, length), candidate.credential, candidate.user);
        // read_item has copied what it needs by now; bytes points into this value and must not be
        // used after the release.
        secret_value_unref(value);
        if (read) {
            items.push_back(std::move(*read));
        } else {
            static auto log = logging::target("tolvo_desktop_lib::passkeys");
            log->warn("passkey item {} is not one of ours; skipped", common::debug_quote(candidate.credential));
        }
    }
    // The allow list was already applied above to limit which secrets are read; narrow applies it
    // again for the order and to drop repeats.
    return narrow(std::move(items), allow);
}

void KeyringAuthenticator::run(std::shared_ptr<const Request> request, Reply reply) {
    if (std::holds_alternative<Create>(*request)) {
        create(std::move(request), std::move(reply));
    } else {
        get(std::move(request), std::move(reply));
    }
}

// The dialog first, on the main thread; only a yes reaches the keyring.
void KeyringAuthenticator::create(std::shared_ptr<const Request> request, Reply reply) {
    platform::ui::post([app = &app_, prompts = prompts_, rp = rp_id_, request, reply] {
        auto window = anchor(*app, reply);
        if (!window) return;
        prompts->confirm_create(window, std::get<Create>(*request), [request, reply, rp](bool accepted) {
            if (!accepted) return reply.fail(declined());
            platform::runtime::spawn_blocking([request, reply, rp] {
                const auto& create = std::get<Create>(*request);
                Item item{random_bytes(key_bytes), create.user_id,      random_bytes(key_bytes),
                          create.user_name,        create.display_name, now_utc()};
                // Stored before the reply completes, so a site is not given a credential that the
                // keyring failed to keep.
                auto stored = store(rp, item);
                if (!stored) return reply.fail(stored.error());
                reply.complete(Credential{Credential::Kind::registration, item.credential_id,
                                          prf(item.prf_secret, create.prf_salt)});
                sodium_memzero(item.prf_secret.data(), item.prf_secret.size());
            });
        });
    });
}

// The keyring first, on the pool, since the dialog shows what it holds; then the dialog on the main thread.
void KeyringAuthenticator::get(std::shared_ptr<const Request> request, Reply reply) {
    platform::runtime::spawn_blocking([app = &app_, prompts = prompts_, rp = rp_id_, request, reply] {
        const auto& get = std::get<Get>(*request);
        auto found = find(rp, get.allow_credentials);
        if (!found) return reply.fail(found.error());
        if (found->empty()) {
            return reply.fail(
                Refusal{std::string(own_domain), no_passkey, "No passkey for " + rp + " is in your keyring.", {}});
        }
        // Shared, because the items have to live on until the user answers the dialog, well after
        // this pool task has ended.
        auto items = std::make_shared<std::vector<Item>>(std::move(*found));
        platform::ui::post([app, prompts, request, reply, items] {
            auto window = anchor(*app, reply);
            if (!window) return;
            std::vector<Choice> choices;
            // Built in the order of items, so the index the dialog answers with picks the same
            // passkey there.
            for (const auto& item : *items) choices.push_back({item.user_name, item.display_name, item.created});
            prompts->choose(window, choices, [request, reply, items](std::optional<std::size_t> chosen) {
                // An index outside the list counts as a refusal by the user, so it never reaches
                // the lookup below.
                if (!chosen || *chosen >= items->size()) return reply.fail(declined());
                const auto& item = (*items)[*chosen];
                reply.complete(Credential{Credential::Kind::assertion, item.credential_id,
                                          prf(item.prf_secret, std::get<Get>(*request).prf_salt)});
            });
        });
    });
}

// Asks whether the service is running and, if not, whether the bus could start it. A call that
// fails or times out yields null: for the first question the second is still asked, for the second
// the answer is no.
bool secret_service_on_bus() {
    GErrorOut error;
    auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return false;
    auto ask = [&bus](const char* method, GVariant* args, const char* reply_type) {
        return platform::GOwned<GVariant, g_variant_unref>(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_timeout_ms, nullptr, nullptr));
    };
    constexpr const char* name = "org.freedesktop.secrets";
    if (auto owned = ask("NameHasOwner", g_variant_new("(s)", name), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        if (has) return true;
    }
    auto activatable = ask("ListActivatableNames", nullptr, "(as)");
    if (!activatable) return false;
    platform::GOwned<GVariant, g_variant_unref> names(g_variant_get_child_value(activatable.get(), 0));
    gsize count = 0;
    // Only the array is freed here. Its strings belong to names, which is declared earlier and so
    // destroyed later.
    platform::GOwned<const gchar*, g_free> list(g_variant_get_strv(names.get(), &count));
    for (gsize i = 0; i < count; ++i) {
        if (std::string_view(list.get()[i]) == name) return true;
    }
    return false;
}

bool available(const std::function<bool()>& probe) {
    const char* forced = std::getenv("TOLVO_DESKTOP_PASSKEYS");
    // The override returns before the probe, so the bus is not asked at all.
    if (forced && std::string_view(forced) == "1") return true;
    if (probe()) return true;
    static auto log = logging::target("tolvo_desktop_lib::passkeys");
    log->info("native passkeys off: no Secret Service on the session bus");
    return false;
}

}  // namespace passkeys::keyring
