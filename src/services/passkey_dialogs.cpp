// passkey_dialogs.cpp — the questions a passkey ceremony asks, as message dialogs on the main window, in the eight
// interface languages (one row a language, in the order of locale::Language). A new passkey names the account and
// the display name; a sign-in with one passkey asks to confirm it, with several offers the list. Main thread.
#include "services/passkey_keyring.h"

#include "platform/dialog.h"
#include "platform/locale.h"

#include <array>

namespace passkeys::keyring {
namespace {

// One language's wording. The rows of the table fill these fields by position and every field is a
// plain string pointer, so two swapped entries still compile and simply show the wrong text. A
// field added or moved here has to be added or moved at the same place in all eight rows.
struct Texts {
    const char* create_title;
    const char* create_text;  // {} is who
    const char* save;
    const char* use_title;
    const char* use_text;  // {} is who
    const char* choose_title;
    const char* choose_text;
    const char* proceed;
    const char* cancel;
};

// clang-format off
constexpr std::array<Texts, 8> table = {{
    {"Save a passkey", "Save a passkey for {} in your keyring? Tolvo signs you in with it on this computer.",
     "Save", "Sign in with a passkey", "Sign in as {} with your passkey?", "Choose a passkey",
     "Which passkey do you want to sign in with?", "Continue", "Cancel"},
    {"Passkey speichern", "Einen Passkey für {} in Ihrem Schlüsselbund speichern? Tolvo meldet Sie damit auf diesem Computer an.",
     "Speichern", "Mit Passkey anmelden", "Mit Ihrem Passkey als {} anmelden?", "Passkey auswählen",
     "Mit welchem Passkey möchten Sie sich anmelden?", "Weiter", "Abbrechen"},
    {"Guardar una clave de acceso", "¿Guardar una clave de acceso para {} en su llavero? Tolvo la usa para iniciar su sesión en este ordenador.",
     "Guardar", "Iniciar sesión con una clave de acceso", "¿Iniciar sesión como {} con su clave de acceso?",
     "Elegir una clave de acceso", "¿Con qué clave de acceso quiere iniciar sesión?", "Continuar", "Cancelar"},
    {"Enregistrer une clé d'accès", "Enregistrer une clé d'accès pour {} dans votre trousseau ? Tolvo vous connecte avec elle sur cet ordinateur.",
     "Enregistrer", "Se connecter avec une clé d'accès", "Vous connecter en tant que {} avec votre clé d'accès ?",
     "Choisir une clé d'accès", "Avec quelle clé d'accès voulez-vous vous connecter ?", "Continuer", "Annuler"},
    {"Salva una passkey", "Salvare una passkey per {} nel tuo portachiavi? Tolvo la usa per farti accedere su questo computer.",
     "Salva", "Accedi con una passkey", "Accedere come {} con la tua passkey?", "Scegli una passkey",
     "Con quale passkey vuoi accedere?", "Continua", "Annulla"},
    {"Lagre en tilgangsnøkkel", "Vil du lagre en tilgangsnøkkel for {} i nøkkelringen? Tolvo logger deg på med den på denne datamaskinen.",
     "Lagre", "Logg på med tilgangsnøkkel", "Vil du logge på som {} med tilgangsnøkkelen?", "Velg en tilgangsnøkkel",
     "Hvilken tilgangsnøkkel vil du logge på med?", "Fortsett", "Avbryt"},
    {"Een passkey bewaren", "Een passkey voor {} in je sleutelbos bewaren? Tolvo meldt je er op deze computer mee aan.",
     "Bewaren", "Inloggen met een passkey", "Inloggen als {} met je passkey?", "Een passkey kiezen",
     "Met welke passkey wil je inloggen?", "Doorgaan", "Annuleren"},
    {"Zapisz klucz dostępu", "Zapisać klucz dostępu dla {} w pęku kluczy? Tolvo loguje Cię nim na tym komputerze.",
     "Zapisz", "Zaloguj się kluczem dostępu", "Zalogować się jako {} kluczem dostępu?", "Wybierz klucz dostępu",
     "Którym kluczem dostępu chcesz się zalogować?", "Dalej", "Anuluj"},
}};
// clang-format on

const Texts& texts() { return table[static_cast<std::size_t>(locale::effective())]; }

// Puts value in place of the first {} and leaves the rest alone: "Sign in as {} with your
// passkey?" with "ana" gives "Sign in as ana with your passkey?". The search runs once, so braces
// inside a user's own name are not filled again. A pattern without {} comes back unchanged.
std::string fill(const char* pattern, const std::string& value) {
    std::string text = pattern;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// "Display Name (user name)", or the user name alone when the display name adds nothing.
std::string who(const std::string& user_name, const std::string& display_name) {
    if (display_name.empty() || display_name == user_name) return user_name;
    return display_name + " (" + user_name + ")";
}

// Holds no state: each call builds its dialog from the arguments and the current language and
// hands done on, so one object can serve any number of ceremonies.
class Dialogs : public Prompts {
public:
    void confirm_create(std::shared_ptr<platform::Window> parent, const Create& create,
                        std::function<void(bool)> done) override {
        const auto& t = texts();
        platform::MessageDialog dialog;
        dialog.title = t.create_title;
        dialog.text = fill(t.create_text, who(create.user_name, create.display_name));
        // The agreeing label goes first and the cancelling one second, in the same order as in
        // choose.
        dialog.buttons = std::pair(std::string(t.save), std::string(t.cancel));
        dialog.parent = std::move(parent);
        platform::show(std::move(dialog), std::move(done));
    }

    // Answers with an index into passkeys, or nothing when the user declines. The list is read
    // only during this call and its texts are copied into the dialog, so the caller may pass a
    // local vector, as KeyringAuthenticator::get does. The caller has to rule out an empty list
    // first, since that would fall through to the chooser with no entries.
    void choose(std::shared_ptr<platform::Window> parent, const std::vector<Choice>& passkeys,
                std::function<void(std::optional<std::size_t>)> done) override {
        const auto& t = texts();
        platform::MessageDialog dialog;
        dialog.buttons = std::pair(std::string(t.proceed), std::string(t.cancel));
        dialog.parent = std::move(parent);
        if (passkeys.size() == 1) {
            dialog.title = t.use_title;
            dialog.text = fill(t.use_text, who(passkeys[0].user_name, passkeys[0].display_name));
            // A yes becomes index 0, the only passkey there is, and a no becomes an empty answer,
            // so the caller treats this case just like a pick from the list.
            platform::show(std::move(dialog), [done = std::move(done)](bool accepted) {
                done(accepted ? std::optional<std::size_t>(0) : std::nullopt);
            });
            // Both dialog and done have been moved away by now, so control must not go on to the
            // list below.
            return;
        }
        dialog.title = t.choose_title;
        dialog.text = t.choose_text;
        // Entries keep the order of passkeys. The caller uses the answer as an index into its own
        // list, so sorting or skipping an entry here would sign in with the wrong passkey.
        std::vector<std::string> entries;
        for (const auto& passkey : passkeys) {
            // The day it was made tells apart two passkeys of one account.
            entries.push_back(who(passkey.user_name, passkey.display_name) + " · " + passkey.created.substr(0, 10));
        }
        platform::choose_one(std::move(dialog), std::move(entries), std::move(done));
    }
};

}  // namespace

// Shared ownership, because the closures the authenticator posts keep their own copies of this
// pointer.
std::shared_ptr<Prompts> dialogs() { return std::make_shared<Dialogs>(); }

}  // namespace passkeys::keyring
