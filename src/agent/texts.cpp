/*
 * Holds the translated texts in one constant table and builds the notifications from it. Text::of
 * looks a tag up and yields a Text, which carries views of the fixed labels and remembers its row
 * number. The notification methods go back to that row for their pattern and let `fill` put the
 * names in. There is no mutable state, and the views point at string literals, so a Text can be
 * copied and kept freely.
 */
#include "agent/texts.h"

#include <array>
#include <initializer_list>

namespace agent::ui {
namespace {

struct Row {
    // The table fills these members by position and all have the same type, so two texts in the
    // wrong order would still compile.
    std::string_view tag, menu_label, settings_title, pairing_title;
    // Each holds "{}" where a name goes; `confirm` the client's name first, then the tool's.
    std::string_view asks, confirm, connected;
};

// French puts a no-break space (U+00A0) before "?" and inside « ». The menu label ends in a space and "…".
// clang-format off
constexpr std::array<Row, 8> rows{{
    {"en", "Agent Access \u2026", "Agent Access", "Allow agent access?",
     "{} wants to use Tolvo's agent tools.", "{} wants to run \"{}\". Please confirm in Tolvo.",
     "{} is now connected to Tolvo."},
    {"de", "Agent-Zugriff \u2026", "Agent-Zugriff", "Agent-Zugriff erlauben?",
     "{} m\u00f6chte Tolvos Agent-Tools verwenden.", "{} m\u00f6chte \u201e{}\u201c ausf\u00fchren. Bitte in Tolvo best\u00e4tigen.",
     "{} ist jetzt mit Tolvo verbunden."},
    {"es", "Acceso de agentes \u2026", "Acceso de agentes", "\u00bfPermitir el acceso de agentes?",
     "{} quiere usar las herramientas para agentes de Tolvo.", "{} quiere ejecutar \u00ab{}\u00bb. Conf\u00edrmalo en Tolvo.",
     "{} ya est\u00e1 conectado a Tolvo."},
    {"fr", "Acc\u00e8s des agents \u2026", "Acc\u00e8s des agents", "Autoriser l'acc\u00e8s des agents\u00a0?",
     "{} veut utiliser les outils pour agents de Tolvo.",
     "{} veut ex\u00e9cuter \u00ab\u00a0{}\u00a0\u00bb. Veuillez confirmer dans Tolvo.",
     "{} est maintenant connect\u00e9 \u00e0 Tolvo."},
    {"it", "Accesso agenti \u2026", "Accesso agenti", "Consentire l'accesso agenti?",
     "{} vuole usare gli strumenti per agenti di Tolvo.", "{} vuole eseguire \u00ab{}\u00bb. Confermalo in Tolvo.",
     "{} \u00e8 ora connesso a Tolvo."},
    {"nb", "Agenttilgang \u2026", "Agenttilgang", "Tillate agenttilgang?",
     "{} vil bruke Tolvos agentverkt\u00f8y.", "{} vil kj\u00f8re \u00ab{}\u00bb. Bekreft i Tolvo.",
     "{} er n\u00e5 koblet til Tolvo."},
    {"nl", "Agenttoegang \u2026", "Agenttoegang", "Agenttoegang toestaan?",
     "{} wil de agenttools van Tolvo gebruiken.", "{} wil \u201c{}\u201d uitvoeren. Bevestig dit in Tolvo.",
     "{} is nu verbonden met Tolvo."},
    {"pl", "Dost\u0119p agent\u00f3w \u2026", "Dost\u0119p agent\u00f3w", "Zezwoli\u0107 na dost\u0119p agent\u00f3w?",
     "{} chce korzysta\u0107 z narz\u0119dzi agent\u00f3w Tolvo.", "{} chce uruchomi\u0107 \u201e{}\u201d. Potwierd\u017a w Tolvo.",
     "Po\u0142\u0105czono z Tolvo: {}."},
}};
// clang-format on

// The pattern with each "{}" replaced by the next name, in order. Names are copied as they are: a brace in a
// client's name is only text.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> names) {
    std::string out;
    // With the pattern `{} wants to run "{}"` and the names `A{}` and `t`, the result is `A{}
    // wants to run "t"`: output is never scanned again. Markers beyond the last name stay as
    // written, and surplus names are ignored.
    auto name = names.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // At the last character `compare` sees only one character, which cannot equal the marker,
        // so looking ahead never leaves the pattern.
        if (pattern.compare(i, 2, "{}") == 0 && name != names.end()) {
            out += *name++;
            // Together with the loop's own step this skips both characters of the marker.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

Text::Text(std::size_t row)
    : language(rows[row].tag),
      menu_label(rows[row].menu_label),
      settings_title(rows[row].settings_title),
      pairing_title(rows[row].pairing_title),
      row_(row) {}

// The comparison is exact: `de` finds German, but `de-AT` or `DE` falls through to row 0. English
// must therefore stay first in the table.
Text Text::of(std::string_view tag) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].tag == tag) return Text(i);
    }
    return Text(0);
}

std::string Text::asks(std::string_view client) const { return fill(rows[row_].asks, {client}); }
std::string Text::confirm(std::string_view client, std::string_view tool) const {
    // The order of the names is the order of the markers, so a translation cannot put the tool
    // before the client.
    return fill(rows[row_].confirm, {client, tool});
}
std::string Text::connected(std::string_view client) const { return fill(rows[row_].connected, {client}); }

}  // namespace agent::ui
