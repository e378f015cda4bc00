// passkey_floor.cpp — the floor of the passkey benchmark: the keyring work of one assertion and nothing else.
//
// Usage: bench_passkey_floor store RP      stores one passkey item as tolvo-desktop stores it (schema, attributes,
//                                           label, secret text) and prints its credential id in standard base64;
//        bench_passkey_floor get RP CREDENTIAL SALT CALLS
//                                           times CALLS lookups after 20 untimed ones, each: search the relying
//                                           party's items (unlocking as needed), keep the one with that credential,
//                                           load its secret, read the JSON, decode the PRF secret and compute the PRF
//                                           output; prints {"times": [ms, ...], "prfFirst": base64} on one line.
// Talks to the Secret Service of DBUS_SESSION_BUS_ADDRESS. One thread; links only libsecret, libsodium and the JSON
// header library, so none of tolvo-desktop's own code is in it.
#include <libsecret/secret.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Measures what the keyring and the cryptography cost for one passkey assertion. The store command
// writes an item and prints its credential text; get takes that text back and passes it to lookup,
// which compares it as text with each item's attribute. Both sides use one schema, so a stored
// item can be found again. main initialises libsodium before either command, and get keeps one
// service connection for its whole run, so connecting is not in the times. Errors print a line and
// end the process with code 1, with no cleanup first.
const SecretSchema* schema() {
    static SecretSchema s = [] {
        // The zeroed rest matters: libsecret stops reading attributes at the first null name, here
        // the fourth entry.
        SecretSchema schema{};
        schema.name = "app.tolvo.desktop.Passkey";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"rp", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"credential", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[2] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return &s;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
    // The encoded length counts a terminating zero: 32 bytes give 44 characters and 45 here, and
    // the resize below drops the extra one.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Decoded bytes are never more than the characters read, so a buffer of the text's size is enough;
// 44 characters with one "=" shrink to 32 bytes. No characters are set to be ignored, so even a
// newline in the text ends the program.
std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        std::fprintf(stderr, "bad base64\n");
        std::exit(1);
    }
    out.resize(length);
    return out;
}

// Does not return, and callers rely on that by going on without a check. A null error stands for a
// failure libsecret gave no reason for, such as no matching credential.
void fail(GError* error) {
    std::fprintf(stderr, "keyring: %s\n", error ? error->message : "no answer");
    std::exit(1);
}

// The random credential id is one of the attributes, so a second run for the same RP adds another
// item instead of replacing the first.
int store(const char* rp) {
    unsigned char id[32], secret[32];
    randombytes_buf(id, sizeof id);
    randombytes_buf(secret, sizeof secret);
    std::string credential = base64(id, sizeof id);
    // The ordered type keeps the keys as written here; plain nlohmann::json would sort them.
    nlohmann::ordered_json text = {{"prfSecret", base64(secret, sizeof secret)},
                                   {"userName", "bench@example.com"},
                                   {"displayName", "Bench"},
                                   {"created", "2026-01-01T00:00:00.000Z"}};
    std::string body = text.dump();
    GError* error = nullptr;
    GHashTable* attributes =
        secret_attributes_build(schema(), "rp", rp, "credential", credential.c_str(), "user", "YmVuY2g=", nullptr);
    SecretValue* value = secret_value_new(body.data(), static_cast<gssize>(body.size()), "application/json");
    if (!secret_service_store_sync(nullptr, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                   "Tolvo passkey for bench@example.com", value, nullptr, &error)) {
        fail(error);
    }
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    std::printf("%s\n", credential.c_str());
    return 0;
}

std::string lookup(SecretService* service, const char* rp, const std::string& credential, const std::string& salt) {
    GError* error = nullptr;
    // Searches by relying party alone, so the cost of a lookup grows with the number of passkeys
    // stored for it.
    GHashTable* attributes = secret_attributes_build(schema(), "rp", rp, nullptr);
    GList* items = secret_service_search_sync(service, schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) fail(error);
    SecretItem* chosen = nullptr;
    for (GList* at = items; at; at = at->next) {
        GHashTable* attrs = secret_item_get_attributes(SECRET_ITEM(at->data));
        auto* id = static_cast<const char*>(g_hash_table_lookup(attrs, "credential"));
        // Borrowed from the list, which must outlive it. The loop does not stop at a match, so the
        // last of several would win.
        if (id && credential == id) chosen = SECRET_ITEM(at->data);
        g_hash_table_unref(attrs);
    }
    if (!chosen) fail(nullptr);
    // A one-node list on the stack, so only the chosen item's secret is loaded.
    GList one = {chosen, nullptr, nullptr};
    if (!secret_item_load_secrets_sync(&one, nullptr, &error)) fail(error);
    SecretValue* value = secret_item_get_secret(chosen);
    gsize length = 0;
    const char* bytes = secret_value_get(value, &length);
    auto text = nlohmann::json::parse(std::string(bytes, length));
    secret_value_unref(value);
    // Releases the chosen item too, so it comes after the secret has been read; the parsed JSON
    // holds its own copy.
    g_list_free_full(items, g_object_unref);
    std::string secret = unbase64(text.at("prfSecret").get<std::string>());

    static const char label[] = "WebAuthn PRF";
    unsigned char input[crypto_hash_sha256_BYTES], output[crypto_auth_hmacsha256_BYTES];
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    // sizeof includes the terminating zero, which WebAuthn requires between label and salt: 12
    // characters and the zero make 13 bytes.
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(label), sizeof label);
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_final(&hash, input);
    crypto_auth_hmacsha256_state mac;
    crypto_auth_hmacsha256_init(&mac, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&mac, input, sizeof input);
    crypto_auth_hmacsha256_final(&mac, output);
    return base64(output, sizeof output);
}

int get(const char* rp, const std::string& credential, const std::string& salt, int calls) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) fail(error);
    std::string prf;
    // These calls also set prf, so a CALLS of 0 still prints an output beside an empty times list.
    for (int i = 0; i < 20; ++i) prf = lookup(service, rp, credential, salt);
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        auto start = std::chrono::steady_clock::now();
        prf = lookup(service, rp, credential, salt);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    g_object_unref(service);
    nlohmann::json out = {{"times", times}, {"prfFirst", prf}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    if (argc == 3 && std::strcmp(argv[1], "store") == 0) return store(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "get") == 0) {
        // The salt is decoded once, outside the timing; the credential stays base64, as the
        // attribute holds it.
        return get(argv[2], argv[3], unbase64(argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: bench_passkey_floor store RP | get RP CREDENTIAL SALT CALLS\n");
    return 2;
}
