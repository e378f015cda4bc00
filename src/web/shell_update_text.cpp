// shell_update_text.cpp — the texts of the desktop update in the eight languages, in the order of
// locale::Language. The menu labels end in a space and U+2026; in French the blank before ":" and "?" is U+00A0.
#include "web/shell_update.h"

#include <fmt/format.h>

#include <array>

namespace shell_update {
namespace {

using locale::Language;

// clang-format off
const std::array<Text, 8> texts = {{
    {Language::en, "Check for Updates …", "Checking for Updates …", "Tolvo Updates",
     "A check for updates is already running. Please try again in a moment.",
     "Restart Now", "Reload", "Open Downloads Page", "Later"},
    {Language::de, "Nach Updates suchen …", "Suche nach Updates …", "Tolvo-Updates",
     "Es wird gerade nach Updates gesucht. Bitte gleich noch einmal versuchen.",
     "Jetzt neu starten", "Neu laden", "Zur Download-Seite", "Später"},
    {Language::es, "Buscar actualizaciones …", "Buscando actualizaciones …", "Actualizaciones de Tolvo",
     "Ya se están buscando actualizaciones. Inténtalo de nuevo en un momento.",
     "Reiniciar ahora", "Recargar", "Abrir la página de descargas", "Más tarde"},
    {Language::fr, "Rechercher des mises à jour …", "Recherche de mises à jour …", "Mises à jour de Tolvo",
     "Une recherche de mises à jour est déjà en cours. Veuillez réessayer dans un instant.",
     "Redémarrer maintenant", "Recharger", "Ouvrir la page de téléchargement", "Plus tard"},
    {Language::it, "Cerca aggiornamenti …", "Ricerca aggiornamenti …", "Aggiornamenti di Tolvo",
     "È già in corso una ricerca di aggiornamenti. Riprova tra un momento.",
     "Riavvia ora", "Ricarica", "Apri la pagina dei download", "Più tardi"},
    {Language::nb, "Se etter oppdateringer …", "Ser etter oppdateringer …", "Tolvo-oppdateringer",
     "Det søkes allerede etter oppdateringer. Prøv igjen om et øyeblikk.",
     "Start på nytt nå", "Last inn på nytt", "Åpne nedlastingssiden", "Senere"},
    {Language::nl, "Controleren op updates …", "Zoeken naar updates …", "Tolvo-updates",
     "Er wordt al naar updates gezocht. Probeer het zo meteen opnieuw.",
     "Nu opnieuw starten", "Opnieuw laden", "Downloadpagina openen", "Later"},
    {Language::pl, "Sprawdź aktualizacje …", "Sprawdzanie aktualizacji …", "Aktualizacje Tolvo",
     "Trwa już sprawdzanie aktualizacji. Spróbuj ponownie za chwilę.",
     "Uruchom ponownie teraz", "Przeładuj", "Otwórz stronę pobierania", "Później"},
}};

// Per language: check failed, install failed, up to date, newer web build, desktop build ready, desktop build
// available.
const std::array<std::array<const char*, 6>, 8> messages = {{
    {"Checking for updates failed: {}", "The update could not be installed: {}", "Tolvo is up to date (version {}).",
     "A new version of Tolvo is ready ({}). Reload Tolvo now to use it?",
     "Tolvo {} is downloaded and ready (installed: {}). Restart now to install it?",
     "Tolvo {} is available (this version: {}). The portable version does not update itself: please get the new version from the downloads page."},
    {"Die Suche nach Updates ist fehlgeschlagen: {}", "Das Update konnte nicht installiert werden: {}",
     "Tolvo ist auf dem neuesten Stand (Version {}).",
     "Eine neue Tolvo-Version ist bereit ({}). Tolvo jetzt neu laden, um sie zu verwenden?",
     "Tolvo {} ist geladen und bereit (installiert: {}). Jetzt neu starten, um es zu installieren?",
     "Tolvo {} ist verfügbar (diese Version: {}). Die portable Version aktualisiert sich nicht selbst: Bitte die neue Version von der Download-Seite laden."},
    {"La búsqueda de actualizaciones falló: {}", "No se pudo instalar la actualización: {}",
     "Tolvo está actualizado (versión {}).",
     "Hay una nueva versión de Tolvo lista ({}). ¿Recargar Tolvo ahora para usarla?",
     "Tolvo {} está descargado y listo (instalado: {}). ¿Reiniciar ahora para instalarlo?",
     "Tolvo {} está disponible (esta versión: {}). La versión portable no se actualiza sola: descarga la nueva versión desde la página de descargas."},
    {"La recherche de mises à jour a échoué : {}", "La mise à jour n'a pas pu être installée : {}",
     "Tolvo est à jour (version {}).",
     "Une nouvelle version de Tolvo est prête ({}). Recharger Tolvo maintenant pour l'utiliser ?",
     "Tolvo {} est téléchargé et prêt (installé : {}). Redémarrer maintenant pour l'installer ?",
     "Tolvo {} est disponible (cette version : {}). La version portable ne se met pas à jour toute seule : veuillez télécharger la nouvelle version depuis la page de téléchargement."},
    {"Ricerca degli aggiornamenti non riuscita: {}", "Impossibile installare l'aggiornamento: {}",
     "Tolvo è aggiornato (versione {}).",
     "È pronta una nuova versione di Tolvo ({}). Ricaricare Tolvo ora per usarla?",
     "Tolvo {} è scaricato e pronto (installato: {}). Riavviare ora per installarlo?",
     "Tolvo {} è disponibile (questa versione: {}). La versione portable non si aggiorna da sola: scarica la nuova versione dalla pagina dei download."},
    {"Søket etter oppdateringer mislyktes: {}", "Oppdateringen kunne ikke installeres: {}",
     "Tolvo er oppdatert (versjon {}).",
     "En ny versjon av Tolvo er klar ({}). Laste inn Tolvo på nytt nå for å bruke den?",
     "Tolvo {} er lastet ned og klar (installert: {}). Starte på nytt nå for å installere?",
     "Tolvo {} er tilgjengelig (denne versjonen: {}). Den portable versjonen oppdaterer seg ikke selv: last ned den nye versjonen fra nedlastingssiden."},
    {"Zoeken naar updates is mislukt: {}", "De update kon niet worden geïnstalleerd: {}",
     "Tolvo is up-to-date (versie {}).",
     "Er is een nieuwe versie van Tolvo klaar ({}). Tolvo nu opnieuw laden om deze te gebruiken?",
     "Tolvo {} is gedownload en klaar (geïnstalleerd: {}). Nu opnieuw starten om te installeren?",
     "Tolvo {} is beschikbaar (deze versie: {}). De portable versie werkt zichzelf niet bij: download de nieuwe versie via de downloadpagina."},
    {"Sprawdzanie aktualizacji nie powiodło się: {}", "Nie udało się zainstalować aktualizacji: {}",
     "Tolvo jest aktualny (wersja {}).",
     "Nowa wersja Tolvo jest gotowa ({}). Przeładować teraz Tolvo, aby jej użyć?",
     "Tolvo {} jest pobrany i gotowy (zainstalowano: {}). Uruchomić ponownie teraz, aby go zainstalować?",
     "Tolvo {} jest dostępny (ta wersja: {}). Wersja przenośna nie aktualizuje się sama: pobierz nową wersję ze strony pobierania."},
}};
// clang-format on

std::string format(Language language, std::size_t which, const std::string& a, const std::string& b = {}) {
    // The pattern is picked at run time, so fmt::runtime is needed: fmt cannot check it while
    // compiling, and a mistake in a table string, such as a third {}, throws fmt::format_error
    // only when that message is built. Both arguments are passed for every message. Columns 0 to 3
    // hold one {} and fmt ignores the surplus b, while columns 4 and 5 use both. Only the table
    // string is parsed as a pattern, so braces inside a or b come out unchanged. Neither index is
    // checked: language must be a row from 0 to 7 and which a column from 0 to 5.
    return fmt::format(fmt::runtime(messages[static_cast<std::size_t>(language)][which]), a, b);
}

}  // namespace

// The row is found by position alone; the Language value that opens each row is not compared. A
// new language therefore needs its row at the same place in both tables, and both array sizes
// raised. The reference points into the constant table, so callers may keep it.
const Text& text(Language language) { return texts[static_cast<std::size_t>(language)]; }
// Asks locale::effective() on each call and caches nothing here. Unlike the overload above, it
// returns a copy of the row.
Text text() { return text(locale::effective()); }

// The language comes from l alone, not from the row the call is made on, so pass the language
// whose button labels are shown with the message. With German and "timeout" this gives "Die Suche
// nach Updates ist fehlgeschlagen: timeout".
std::string Text::failed(Language l, const std::string& error) { return format(l, 0, error); }
// The pattern brings its own colon and spacing, which differ in French, so error should be the
// bare reason without leading punctuation.
std::string Text::failed_install(Language l, const std::string& error) { return format(l, 1, error); }
// The sentence already has the brackets, the word for "version" and the full stop: "2.1" in
// English gives "Tolvo is up to date (version 2.1)."
std::string Text::up_to_date(Language l, const std::string& version) { return format(l, 2, version); }
// Takes one version, the new one, because this sentence does not mention the running build in any
// language.
std::string Text::web_ready(Language l, const std::string& version) { return format(l, 3, version); }
std::string Text::ready_question(Language l, const std::string& version, const std::string& running) {
    // version fills the first {} and running the second. Both are strings, so swapping them still
    // compiles and reports the builds the wrong way round. In English, "2.1" and "2.0" give "Tolvo
    // 2.1 is downloaded and ready (installed: 2.0). Restart now to install it?"
    return format(l, 4, version, running);
}
// Despite the name, the text ends in an instruction in all languages: it sends the user to the
// downloads page, since the portable version does not update itself.
std::string Text::available_question(Language l, const std::string& version, const std::string& running) {
    // The plain {} are filled from left to right, so each translation must name the new version
    // before the running one. A translation that needs the reverse order has to number both, as
    // {1} and then {0}; fmt rejects a pattern that mixes numbered and plain placeholders.
    return format(l, 5, version, running);
}

}  // namespace shell_update
