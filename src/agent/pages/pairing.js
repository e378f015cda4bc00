// pairing.js — the approval page: which program asks for Tolvo's agent tools, what the gateway knows about it, and
// the user's answer (deny, this connection only, or always).
//
// No keystroke or click meant for another window may answer by accident: the heading takes the focus, so no button
// has it, and the buttons stay disabled for ARM_DELAY_MS after the page renders and after every return to the
// window. Escape denies at any time. Any failing call means the program is gone. A language change renders the
// request anew, fetched again, and the buttons pause again.

(() => {
  "use strict";

  const ARM_DELAY_MS = 1200;

  const TEXTS = {
    en: {
      title: (name) => `${name} wants to access Tolvo`,
      lead: "It can then use Tolvo's agent tools: look at databases and apps and, after you confirm in Tolvo, make changes.",
      program: "Program", path: "Path", signature: "Signature", signedBy: (name) => `Signed by ${name}`,
      unsigned: "Not signed", startedBy: "Started by", claims: "Calls itself", quoted: (text) => `"${text}"`,
      interpreter: "This is an interpreter (such as node or python). It runs any script, so an approval only covers this connection.",
      unsignedNote: "The program is not signed, so an approval only covers this connection.",
      until: "An approval for this connection ends when Tolvo locks or the connection ends.",
      deny: "Deny", once: "This connection only", allow: "Allow", always: "Always allow",
      gone: "The program has already disconnected.", decided: "This request has already been answered.",
    },
    de: {
      title: (name) => `${name} möchte auf Tolvo zugreifen`,
      lead: "Das Programm kann dann Tolvos Agent-Tools verwenden: Datenbanken und Apps ansehen und, nach deiner Bestätigung in Tolvo, Änderungen vornehmen.",
      program: "Programm", path: "Pfad", signature: "Signatur", signedBy: (name) => `Signiert von ${name}`,
      unsigned: "Nicht signiert", startedBy: "Gestartet von", claims: "Meldet sich als",
      quoted: (text) => `\u201e${text}\u201c`,
      interpreter: "Dies ist ein Interpreter (z. B. node oder python). Er führt beliebige Skripte aus, daher gilt eine Freigabe nur für diese Verbindung.",
      unsignedNote: "Das Programm ist nicht signiert, daher gilt eine Freigabe nur für diese Verbindung.",
      until: "Eine Freigabe für diese Verbindung endet, wenn Tolvo gesperrt wird oder die Verbindung endet.",
      deny: "Ablehnen", once: "Nur diese Verbindung", allow: "Erlauben", always: "Immer erlauben",
      gone: "Das Programm hat die Verbindung bereits beendet.", decided: "Die Anfrage wurde bereits beantwortet.",
    },
    es: {
      title: (name) => `${name} quiere acceder a Tolvo`,
      lead: "Podrá usar las herramientas para agentes de Tolvo: ver bases de datos y apps y, después de que confirmes en Tolvo, hacer cambios.",
      program: "Programa", path: "Ruta", signature: "Firma", signedBy: (name) => `Firmado por ${name}`,
      unsigned: "Sin firmar", startedBy: "Iniciado por", claims: "Se identifica como",
      quoted: (text) => `\u00ab${text}\u00bb`,
      interpreter: "Es un intérprete (como node o python). Ejecuta cualquier script, por lo que una aprobación solo vale para esta conexión.",
      unsignedNote: "El programa no está firmado, por lo que una aprobación solo vale para esta conexión.",
      until: "Una aprobación para esta conexión termina cuando Tolvo se bloquea o la conexión finaliza.",
      deny: "Rechazar", once: "Solo esta conexión", allow: "Permitir", always: "Permitir siempre",
      gone: "El programa ya se ha desconectado.", decided: "Esta solicitud ya se ha respondido.",
    },
    fr: {
      title: (name) => `${name} veut accéder à Tolvo`,
      lead: "Il pourra alors utiliser les outils pour agents de Tolvo\u00a0: consulter les bases de données et les apps et, après votre confirmation dans Tolvo, effectuer des modifications.",
      program: "Programme", path: "Chemin", signature: "Signature", signedBy: (name) => `Signé par ${name}`,
      unsigned: "Non signé", startedBy: "Lancé par", claims: "Se présente comme",
      quoted: (text) => `\u00ab\u00a0${text}\u00a0\u00bb`,
      interpreter: "Il s'agit d'un interpréteur (comme node ou python). Il exécute n'importe quel script\u00a0; une autorisation ne vaut donc que pour cette connexion.",
      unsignedNote: "Le programme n'est pas signé\u00a0; une autorisation ne vaut donc que pour cette connexion.",
      until: "Une autorisation pour cette connexion prend fin lorsque Tolvo se verrouille ou que la connexion se termine.",
      deny: "Refuser", once: "Cette connexion uniquement", allow: "Autoriser", always: "Toujours autoriser",
      gone: "Le programme s'est déjà déconnecté.", decided: "Cette demande a déjà reçu une réponse.",
    },
    it: {
      title: (name) => `${name} vuole accedere a Tolvo`,
      lead: "Potrà quindi usare gli strumenti per agenti di Tolvo: consultare database e app e, dopo la tua conferma in Tolvo, apportare modifiche.",
      program: "Programma", path: "Percorso", signature: "Firma", signedBy: (name) => `Firmato da ${name}`,
      unsigned: "Non firmato", startedBy: "Avviato da", claims: "Si presenta come",
      quoted: (text) => `\u00ab${text}\u00bb`,
      interpreter: "Questo è un interprete (come node o python). Esegue qualsiasi script, quindi un'approvazione vale solo per questa connessione.",
      unsignedNote: "Il programma non è firmato, quindi un'approvazione vale solo per questa connessione.",
      until: "Un'approvazione per questa connessione termina quando Tolvo si blocca o la connessione si chiude.",
      deny: "Rifiuta", once: "Solo questa connessione", allow: "Consenti", always: "Consenti sempre",
      gone: "Il programma si è già disconnesso.", decided: "A questa richiesta è già stata data una risposta.",
    },
    nb: {
      title: (name) => `${name} vil ha tilgang til Tolvo`,
      lead: "Programmet kan da bruke Tolvos agentverktøy: se på databaser og apper og, etter at du har bekreftet i Tolvo, gjøre endringer.",
      program: "Program", path: "Sti", signature: "Signatur", signedBy: (name) => `Signert av ${name}`,
      unsigned: "Ikke signert", startedBy: "Startet av", claims: "Kaller seg",
      quoted: (text) => `\u00ab${text}\u00bb`,
      interpreter: "Dette er en tolker (for eksempel node eller python). Den kjører hvilket som helst skript, så en godkjenning gjelder bare denne tilkoblingen.",
      unsignedNote: "Programmet er ikke signert, så en godkjenning gjelder bare denne tilkoblingen.",
      until: "En godkjenning for denne tilkoblingen slutter når Tolvo låses eller tilkoblingen avsluttes.",
      deny: "Avslå", once: "Bare denne tilkoblingen", allow: "Tillat", always: "Tillat alltid",
      gone: "Programmet har allerede koblet fra.", decided: "Denne forespørselen er allerede besvart.",
    },
    nl: {
      title: (name) => `${name} wil toegang tot Tolvo`,
      lead: "Het programma kan dan de agenttools van Tolvo gebruiken: databases en apps bekijken en, nadat je in Tolvo hebt bevestigd, wijzigingen aanbrengen.",
      program: "Programma", path: "Pad", signature: "Handtekening", signedBy: (name) => `Ondertekend door ${name}`,
      unsigned: "Niet ondertekend", startedBy: "Gestart door", claims: "Noemt zich",
      quoted: (text) => `\u201c${text}\u201d`,
      interpreter: "Dit is een interpreter (zoals node of python). Die voert elk script uit, dus een goedkeuring geldt alleen voor deze verbinding.",
      unsignedNote: "Het programma is niet ondertekend, dus een goedkeuring geldt alleen voor deze verbinding.",
      until: "Een goedkeuring voor deze verbinding eindigt wanneer Tolvo wordt vergrendeld of de verbinding eindigt.",
      deny: "Weigeren", once: "Alleen deze verbinding", allow: "Toestaan", always: "Altijd toestaan",
      gone: "Het programma heeft de verbinding al verbroken.", decided: "Dit verzoek is al beantwoord.",
    },
    pl: {
      title: (name) => `${name} chce uzyskać dostęp do Tolvo`,
      lead: "Program będzie mógł wtedy korzystać z narzędzi agentów Tolvo: przeglądać bazy danych i aplikacje, a po Twoim potwierdzeniu w Tolvo wprowadzać zmiany.",
      program: "Program", path: "Ścieżka", signature: "Podpis", signedBy: (name) => `Podpisane przez ${name}`,
      unsigned: "Bez podpisu", startedBy: "Uruchomiony przez", claims: "Przedstawia się jako",
      quoted: (text) => `\u201e${text}\u201d`,
      interpreter: "To jest interpreter (np. node lub python). Uruchamia dowolne skrypty, dlatego zgoda obejmuje tylko to połączenie.",
      unsignedNote: "Program nie jest podpisany, dlatego zgoda obejmuje tylko to połączenie.",
      until: "Zgoda dla tego połączenia wygasa, gdy Tolvo zostanie zablokowany lub połączenie się zakończy.",
      deny: "Odrzuć", once: "Tylko to połączenie", allow: "Zezwól", always: "Zawsze zezwalaj",
      gone: "Program już się rozłączył.", decided: "Na tę prośbę już odpowiedziano.",
    },
  };

  const { el } = AgentUi;
  const t = AgentUi.pick(TEXTS);
  const id = Number(new URLSearchParams(location.search).get("id"));
  const app = document.getElementById("app");
  let buttons = [];
  let armTimer = null;
  let started = 0;

  // Every current button pauses; a new pause replaces one still running.
  function arm() {
    clearTimeout(armTimer);
    for (const button of buttons) button.disabled = true;
    const armed = buttons;
    armTimer = setTimeout(() => {
      armTimer = null;
      for (const button of armed) button.disabled = false;
    }, ARM_DELAY_MS);
  }

  function message(text) {
    buttons = [];
    clearTimeout(armTimer);
    app.replaceChildren(el("div", { class: "card" }, el("p", {}, text)));
  }

  function decide(decision) {
    const answered = buttons;
    buttons = [];
    clearTimeout(armTimer);
    for (const button of answered) button.disabled = true;
    AgentUi.invoke("agent_ui_pairing_decide", { id, decision }).catch(() => message(t.gone));
  }

  function button(className, text, decision) {
    return el("button", { type: "button", class: className, onclick: () => decide(decision) }, text);
  }

  function render(info) {
    const client = info.client || {};
    const name = String(client.name ?? "");
    document.title = t.title(name);
    const present = (value) => value !== undefined && value !== null;
    const fact = (label, value) => [el("dt", {}, label), el("dd", {}, value)];
    const facts = el("dl", { class: "facts" },
      fact(t.program, el("strong", {}, name)),
      fact(t.signature, AgentUi.signerBadge(client, t)),
      fact(t.path, el("code", {}, client.path)),
      present(client.launchedBy) && fact(t.startedBy, el("code", {}, client.launchedBy)),
      present(info.clientInfo) && fact(t.claims, t.quoted(info.clientInfo)));
    const note = client.interpreter ? t.interpreter : !client.signer ? t.unsignedNote : null;

    const deny = button("danger", t.deny, "deny");
    const choices = info.listable === true
      ? [button("", t.once, "connection"), button("primary", t.always, "always")]
      : [button("primary", t.allow, "connection")];
    const heading = el("h1", { tabindex: "-1" }, t.title(name));
    app.replaceChildren(el("div", { class: "stack" },
      el("div", { class: "row" }, el("div", { class: "shield", "aria-hidden": "true" }), heading),
      el("p", { class: "muted" }, t.lead),
      el("div", { class: "card" }, facts),
      note && el("div", { class: "note" }, note),
      el("p", { class: "muted small" }, t.until),
      el("div", { class: "row actions" }, deny, el("span", { class: "grow" }), choices)));
    buttons = [deny, ...choices];
    heading.focus();
    arm();
  }

  async function start() {
    const run = ++started;
    let info;
    try {
      info = await AgentUi.invoke("agent_ui_pairing_info", { id });
    } catch {
      if (run === started) message(t.gone);
      return;
    }
    if (run !== started) return;
    if (!info || info.pending === false) message(t.decided);
    else render(info);
  }

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    AgentUi.invoke("agent_ui_pairing_decide", { id, decision: "deny" }).catch(() => {});
  });
  window.addEventListener("focus", arm);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") arm();
  });
  AgentUi.onLanguage(start);
  start();
})();
