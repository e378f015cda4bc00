// traffic.js — AgentTraffic, the Traffic section of the Agent Access page: the gateway's in-memory traffic log with
// filters, an entry's arguments and response on demand, per-tool statistics, the switch that records content,
// clearing, and the export of the log to the Downloads folder.
//
// The section is rebuilt on every render of the page; what the user chose (filters, open rows, loaded details, the
// last export) lives in `view` for the life of the page. Arguments, responses and error texts come from agents and
// from the page, and this window can write configuration files, so they are only ever shown as text nodes: the
// coloured JSON blocks are spans of text, never markup.

const AgentTraffic = (() => {
  "use strict";

  const { el, invoke, errorText, own } = AgentUi;

  const TEXTS = {
    en: {
      title: "Traffic",
      leadOff: "Recorded: time, program, tool, duration, size and error code, no content. Cleared when the app quits.",
      leadOn: "Arguments and responses are recorded too. They can contain personal data: switch this on for troubleshooting only.",
      record: "Record content",
      client: "Program",
      all: "All",
      onlyErrors: "Errors only",
      events: "Protocol events",
      clear: "Clear",
      empty: "Nothing yet.",
      cols: ["Time", "Program", "Event", "Result", "ms", "Size"],
      args: "Arguments",
      result: "Response",
      error: "Error",
      detail: "Details",
      omitted: "Content not recorded (\"Record content\" was off).",
      loading: "Loading …",
      gone: "This entry is no longer in memory.",
      running: "running",
      stats: "Statistics",
      totals: (s) => `${s.calls} calls · ${s.errors} errors · ${s.toolsLists} tool lists · ${s.listChanged} list_changed`,
      statCols: ["Tool", "Calls", "Errors", "avg ms", "p95 ms", "max ms", "avg size"],
      export: "Export",
      exportLead: "For bug reports: JSON with state, statistics and all entries, or NDJSON with one entry per line. The file goes to the Downloads folder.",
      exportJson: "Export as JSON",
      exportNdjson: "Export as NDJSON",
      redact: "Redact content",
      saved: (path) => `Saved: ${path}`,
      reveal: "Show in folder",
      kinds: {
        call: "call",
        tools_list: "tool list",
        list_changed: "list_changed",
        session: "connection",
        note: "note",
      },
      titles: {},
    },
    de: {
      title: "Datenverkehr",
      leadOff: "Aufgezeichnet werden Zeit, Programm, Tool, Dauer, Größe und Fehlercode, keine Inhalte. Der Verlauf wird beim Beenden der App gelöscht.",
      leadOn: "Argumente und Antworten werden mit aufgezeichnet. Sie können persönliche Daten enthalten: nur zur Fehlersuche einschalten.",
      record: "Inhalte aufzeichnen",
      client: "Programm",
      all: "Alle",
      onlyErrors: "Nur Fehler",
      events: "Protokoll-Ereignisse",
      clear: "Leeren",
      empty: "Noch nichts.",
      cols: ["Zeit", "Programm", "Ereignis", "Ergebnis", "ms", "Größe"],
      args: "Argumente",
      result: "Antwort",
      error: "Fehler",
      detail: "Details",
      omitted: "Inhalte nicht aufgezeichnet („Inhalte aufzeichnen“ war aus).",
      loading: "Lädt …",
      gone: "Dieser Eintrag ist nicht mehr im Speicher.",
      running: "läuft",
      stats: "Statistik",
      totals: (s) => `${s.calls} Aufrufe · ${s.errors} Fehler · ${s.toolsLists} Tool-Listen · ${s.listChanged} list_changed`,
      statCols: ["Tool", "Aufrufe", "Fehler", "Ø ms", "p95 ms", "max ms", "Ø Größe"],
      export: "Export",
      exportLead: "Für Fehlerberichte: JSON mit Zustand, Statistik und allen Einträgen, oder NDJSON mit einem Eintrag pro Zeile. Die Datei landet im Download-Ordner.",
      exportJson: "Als JSON exportieren",
      exportNdjson: "Als NDJSON exportieren",
      redact: "Inhalte schwärzen",
      saved: (path) => `Gespeichert: ${path}`,
      reveal: "Im Ordner zeigen",
      kinds: {
        call: "Aufruf",
        tools_list: "Tool-Liste",
        list_changed: "list_changed",
        session: "Verbindung",
        note: "Hinweis",
      },
      titles: {
        "connected": "verbunden",
        "connected (always allowed)": "verbunden (immer erlaubt)",
        "initialize": "initialize",
        "disconnected": "getrennt",
        "always allowed by the user": "immer erlaubt",
        "allowed for this connection": "für diese Verbindung erlaubt",
        "denied by the user": "abgelehnt",
        "approval not answered": "Freigabe nicht beantwortet",
        "approval ended (Tolvo locked or reloaded)": "Freigabe beendet (Tolvo gesperrt oder neu geladen)",
        "Tolvo reloaded": "Tolvo neu geladen",
        "Tolvo locked": "Tolvo gesperrt",
        "agent tools switched on in Tolvo": "Agenten-Werkzeuge in Tolvo eingeschaltet",
        "agent tools switched off in Tolvo": "Agenten-Werkzeuge in Tolvo ausgeschaltet",
        "recording payloads on": "Inhalte aufzeichnen: an",
        "recording payloads off": "Inhalte aufzeichnen: aus",
        "log cleared": "Verlauf geleert",
      },
    },
    es: {
      title: "Tráfico",
      leadOff: "Se registran hora, programa, herramienta, duración, tamaño y código de error, sin contenido. El historial se borra al cerrar la app.",
      leadOn: "También se registran los argumentos y las respuestas. Pueden contener datos personales: actívalo solo para resolver problemas.",
      record: "Registrar contenido",
      client: "Programa",
      all: "Todos",
      onlyErrors: "Solo errores",
      events: "Eventos de protocolo",
      clear: "Vaciar",
      empty: "Nada todavía.",
      cols: ["Hora", "Programa", "Evento", "Resultado", "ms", "Tamaño"],
      args: "Argumentos",
      result: "Respuesta",
      error: "Error",
      detail: "Detalles",
      omitted: "Contenido no registrado («Registrar contenido» estaba desactivado).",
      loading: "Cargando …",
      gone: "Esta entrada ya no está en memoria.",
      running: "en curso",
      stats: "Estadísticas",
      totals: (s) => `Llamadas: ${s.calls} · Errores: ${s.errors} · Listas de herramientas: ${s.toolsLists} · list_changed: ${s.listChanged}`,
      statCols: ["Herramienta", "Llamadas", "Errores", "ms medio", "p95 ms", "máx. ms", "tamaño medio"],
      export: "Exportar",
      exportLead: "Para informes de errores: JSON con estado, estadísticas y todas las entradas, o NDJSON con una entrada por línea. El archivo se guarda en la carpeta Descargas.",
      exportJson: "Exportar como JSON",
      exportNdjson: "Exportar como NDJSON",
      redact: "Ocultar contenido",
      saved: (path) => `Guardado: ${path}`,
      reveal: "Mostrar en la carpeta",
      kinds: {
        call: "llamada",
        tools_list: "lista de herramientas",
        list_changed: "list_changed",
        session: "conexión",
        note: "aviso",
      },
      titles: {
        "connected": "conectado",
        "connected (always allowed)": "conectado (siempre permitido)",
        "initialize": "initialize",
        "disconnected": "desconectado",
        "always allowed by the user": "siempre permitido",
        "allowed for this connection": "permitido para esta conexión",
        "denied by the user": "rechazado",
        "approval not answered": "aprobación sin respuesta",
        "approval ended (Tolvo locked or reloaded)": "aprobación finalizada (Tolvo bloqueado o recargado)",
        "Tolvo reloaded": "Tolvo recargado",
        "Tolvo locked": "Tolvo bloqueado",
        "agent tools switched on in Tolvo": "herramientas para agentes activadas en Tolvo",
        "agent tools switched off in Tolvo": "herramientas para agentes desactivadas en Tolvo",
        "recording payloads on": "registrar contenido: activado",
        "recording payloads off": "registrar contenido: desactivado",
        "log cleared": "historial vaciado",
      },
    },
    fr: {
      title: "Trafic",
      leadOff: "Sont enregistrés : heure, programme, outil, durée, taille et code d'erreur, sans contenu. L'historique est effacé à la fermeture de l'app.",
      leadOn: "Les arguments et les réponses sont aussi enregistrés. Ils peuvent contenir des données personnelles : activez cette option uniquement pour un dépannage.",
      record: "Enregistrer le contenu",
      client: "Programme",
      all: "Tous",
      onlyErrors: "Erreurs uniquement",
      events: "Événements du protocole",
      clear: "Vider",
      empty: "Rien pour l'instant.",
      cols: ["Heure", "Programme", "Événement", "Résultat", "ms", "Taille"],
      args: "Arguments",
      result: "Réponse",
      error: "Erreur",
      detail: "Détails",
      omitted: "Contenu non enregistré (« Enregistrer le contenu » était désactivé).",
      loading: "Chargement …",
      gone: "Cette entrée n'est plus en mémoire.",
      running: "en cours",
      stats: "Statistiques",
      totals: (s) => `Appels : ${s.calls} · Erreurs : ${s.errors} · Listes d'outils : ${s.toolsLists} · list_changed : ${s.listChanged}`,
      statCols: ["Outil", "Appels", "Erreurs", "ms moy.", "p95 ms", "ms max", "taille moy."],
      export: "Exporter",
      exportLead: "Pour les rapports de bug : JSON avec l'état, les statistiques et toutes les entrées, ou NDJSON avec une entrée par ligne. Le fichier est placé dans le dossier Téléchargements.",
      exportJson: "Exporter en JSON",
      exportNdjson: "Exporter en NDJSON",
      redact: "Masquer le contenu",
      saved: (path) => `Enregistré : ${path}`,
      reveal: "Afficher dans le dossier",
      kinds: {
        call: "appel",
        tools_list: "liste d'outils",
        list_changed: "list_changed",
        session: "connexion",
        note: "remarque",
      },
      titles: {
        "connected": "connecté",
        "connected (always allowed)": "connecté (toujours autorisé)",
        "initialize": "initialize",
        "disconnected": "déconnecté",
        "always allowed by the user": "toujours autorisé",
        "allowed for this connection": "autorisé pour cette connexion",
        "denied by the user": "refusé",
        "approval not answered": "autorisation sans réponse",
        "approval ended (Tolvo locked or reloaded)": "autorisation terminée (Tolvo verrouillé ou rechargé)",
        "Tolvo reloaded": "Tolvo rechargé",
        "Tolvo locked": "Tolvo verrouillé",
        "agent tools switched on in Tolvo": "outils pour agents activés dans Tolvo",
        "agent tools switched off in Tolvo": "outils pour agents désactivés dans Tolvo",
        "recording payloads on": "enregistrer le contenu : activé",
        "recording payloads off": "enregistrer le contenu : désactivé",
        "log cleared": "historique vidé",
      },
    },
    it: {
      title: "Traffico",
      leadOff: "Vengono registrati ora, programma, strumento, durata, dimensione e codice di errore, nessun contenuto. La cronologia viene cancellata alla chiusura dell'app.",
      leadOn: "Vengono registrati anche argomenti e risposte. Possono contenere dati personali: attivalo solo per la risoluzione dei problemi.",
      record: "Registra contenuti",
      client: "Programma",
      all: "Tutti",
      onlyErrors: "Solo errori",
      events: "Eventi di protocollo",
      clear: "Svuota",
      empty: "Ancora niente.",
      cols: ["Ora", "Programma", "Evento", "Risultato", "ms", "Dimensione"],
      args: "Argomenti",
      result: "Risposta",
      error: "Errore",
      detail: "Dettagli",
      omitted: "Contenuti non registrati («Registra contenuti» era disattivato).",
      loading: "Caricamento …",
      gone: "Questa voce non è più in memoria.",
      running: "in corso",
      stats: "Statistiche",
      totals: (s) => `Chiamate: ${s.calls} · Errori: ${s.errors} · Elenchi strumenti: ${s.toolsLists} · list_changed: ${s.listChanged}`,
      statCols: ["Strumento", "Chiamate", "Errori", "ms medi", "p95 ms", "ms max", "dim. media"],
      export: "Esporta",
      exportLead: "Per le segnalazioni di bug: JSON con stato, statistiche e tutte le voci, oppure NDJSON con una voce per riga. Il file finisce nella cartella Download.",
      exportJson: "Esporta come JSON",
      exportNdjson: "Esporta come NDJSON",
      redact: "Oscura contenuti",
      saved: (path) => `Salvato: ${path}`,
      reveal: "Mostra nella cartella",
      kinds: {
        call: "chiamata",
        tools_list: "elenco strumenti",
        list_changed: "list_changed",
        session: "connessione",
        note: "nota",
      },
      titles: {
        "connected": "connesso",
        "connected (always allowed)": "connesso (sempre consentito)",
        "initialize": "initialize",
        "disconnected": "disconnesso",
        "always allowed by the user": "sempre consentito",
        "allowed for this connection": "consentito per questa connessione",
        "denied by the user": "rifiutato",
        "approval not answered": "approvazione senza risposta",
        "approval ended (Tolvo locked or reloaded)": "approvazione terminata (Tolvo bloccato o ricaricato)",
        "Tolvo reloaded": "Tolvo ricaricato",
        "Tolvo locked": "Tolvo bloccato",
        "agent tools switched on in Tolvo": "strumenti per agenti attivati in Tolvo",
        "agent tools switched off in Tolvo": "strumenti per agenti disattivati in Tolvo",
        "recording payloads on": "registra contenuti: attivo",
        "recording payloads off": "registra contenuti: disattivato",
        "log cleared": "cronologia svuotata",
      },
    },
    nb: {
      title: "Trafikk",
      leadOff: "Det registreres tidspunkt, program, verktøy, varighet, størrelse og feilkode, ikke innhold. Loggen slettes når appen avsluttes.",
      leadOn: "Argumenter og svar registreres også. De kan inneholde personopplysninger: slå dette på bare for feilsøking.",
      record: "Registrer innhold",
      client: "Program",
      all: "Alle",
      onlyErrors: "Bare feil",
      events: "Protokollhendelser",
      clear: "Tøm",
      empty: "Ingenting ennå.",
      cols: ["Tid", "Program", "Hendelse", "Resultat", "ms", "Størrelse"],
      args: "Argumenter",
      result: "Svar",
      error: "Feil",
      detail: "Detaljer",
      omitted: "Innhold ikke registrert («Registrer innhold» var av).",
      loading: "Laster …",
      gone: "Denne oppføringen er ikke lenger i minnet.",
      running: "kjører",
      stats: "Statistikk",
      totals: (s) => `Kall: ${s.calls} · Feil: ${s.errors} · Verktøylister: ${s.toolsLists} · list_changed: ${s.listChanged}`,
      statCols: ["Verktøy", "Kall", "Feil", "snitt ms", "p95 ms", "maks ms", "snitt størrelse"],
      export: "Eksport",
      exportLead: "For feilrapporter: JSON med tilstand, statistikk og alle oppføringer, eller NDJSON med én oppføring per linje. Filen havner i Nedlastinger-mappen.",
      exportJson: "Eksporter som JSON",
      exportNdjson: "Eksporter som NDJSON",
      redact: "Sladd innhold",
      saved: (path) => `Lagret: ${path}`,
      reveal: "Vis i mappen",
      kinds: {
        call: "kall",
        tools_list: "verktøyliste",
        list_changed: "list_changed",
        session: "tilkobling",
        note: "merknad",
      },
      titles: {
        "connected": "tilkoblet",
        "connected (always allowed)": "tilkoblet (alltid tillatt)",
        "initialize": "initialize",
        "disconnected": "frakoblet",
        "always allowed by the user": "alltid tillatt",
        "allowed for this connection": "tillatt for denne tilkoblingen",
        "denied by the user": "avslått",
        "approval not answered": "godkjenning ikke besvart",
        "approval ended (Tolvo locked or reloaded)": "godkjenning avsluttet (Tolvo låst eller lastet inn på nytt)",
        "Tolvo reloaded": "Tolvo lastet inn på nytt",
        "Tolvo locked": "Tolvo låst",
        "agent tools switched on in Tolvo": "agentverktøy slått på i Tolvo",
        "agent tools switched off in Tolvo": "agentverktøy slått av i Tolvo",
        "recording payloads on": "registrer innhold: på",
        "recording payloads off": "registrer innhold: av",
        "log cleared": "logg tømt",
      },
    },
    nl: {
      title: "Verkeer",
      leadOff: "Vastgelegd worden tijd, programma, tool, duur, grootte en foutcode, geen inhoud. De geschiedenis wordt gewist wanneer de app afsluit.",
      leadOn: "Ook argumenten en antwoorden worden vastgelegd. Die kunnen persoonsgegevens bevatten: zet dit alleen aan om problemen op te lossen.",
      record: "Inhoud vastleggen",
      client: "Programma",
      all: "Alle",
      onlyErrors: "Alleen fouten",
      events: "Protocolgebeurtenissen",
      clear: "Wissen",
      empty: "Nog niets.",
      cols: ["Tijd", "Programma", "Gebeurtenis", "Resultaat", "ms", "Grootte"],
      args: "Argumenten",
      result: "Antwoord",
      error: "Fout",
      detail: "Details",
      omitted: "Inhoud niet vastgelegd (“Inhoud vastleggen” stond uit).",
      loading: "Laden …",
      gone: "Dit item staat niet meer in het geheugen.",
      running: "bezig",
      stats: "Statistieken",
      totals: (s) => `Aanroepen: ${s.calls} · Fouten: ${s.errors} · Toollijsten: ${s.toolsLists} · list_changed: ${s.listChanged}`,
      statCols: ["Tool", "Aanroepen", "Fouten", "gem. ms", "p95 ms", "max. ms", "gem. grootte"],
      export: "Exporteren",
      exportLead: "Voor foutmeldingen: JSON met status, statistieken en alle items, of NDJSON met één item per regel. Het bestand komt in de map Downloads.",
      exportJson: "Exporteren als JSON",
      exportNdjson: "Exporteren als NDJSON",
      redact: "Inhoud onleesbaar maken",
      saved: (path) => `Opgeslagen: ${path}`,
      reveal: "Tonen in map",
      kinds: {
        call: "aanroep",
        tools_list: "toollijst",
        list_changed: "list_changed",
        session: "verbinding",
        note: "melding",
      },
      titles: {
        "connected": "verbonden",
        "connected (always allowed)": "verbonden (altijd toegestaan)",
        "initialize": "initialize",
        "disconnected": "verbroken",
        "always allowed by the user": "altijd toegestaan",
        "allowed for this connection": "toegestaan voor deze verbinding",
        "denied by the user": "geweigerd",
        "approval not answered": "goedkeuring niet beantwoord",
        "approval ended (Tolvo locked or reloaded)": "goedkeuring beëindigd (Tolvo vergrendeld of opnieuw geladen)",
        "Tolvo reloaded": "Tolvo opnieuw geladen",
        "Tolvo locked": "Tolvo vergrendeld",
        "agent tools switched on in Tolvo": "agenttools ingeschakeld in Tolvo",
        "agent tools switched off in Tolvo": "agenttools uitgeschakeld in Tolvo",
        "recording payloads on": "inhoud vastleggen: aan",
        "recording payloads off": "inhoud vastleggen: uit",
        "log cleared": "geschiedenis gewist",
      },
    },
    pl: {
      title: "Ruch",
      leadOff: "Rejestrowane są: czas, program, narzędzie, czas trwania, rozmiar i kod błędu, bez treści. Historia jest usuwana po zamknięciu aplikacji.",
      leadOn: "Rejestrowane są też argumenty i odpowiedzi. Mogą zawierać dane osobowe: włączaj to tylko do diagnozowania problemów.",
      record: "Rejestruj treść",
      client: "Program",
      all: "Wszystkie",
      onlyErrors: "Tylko błędy",
      events: "Zdarzenia protokołu",
      clear: "Wyczyść",
      empty: "Jeszcze nic.",
      cols: ["Czas", "Program", "Zdarzenie", "Wynik", "ms", "Rozmiar"],
      args: "Argumenty",
      result: "Odpowiedź",
      error: "Błąd",
      detail: "Szczegóły",
      omitted: "Treść nie została zarejestrowana (opcja „Rejestruj treść” była wyłączona).",
      loading: "Ładowanie …",
      gone: "Tego wpisu nie ma już w pamięci.",
      running: "trwa",
      stats: "Statystyki",
      totals: (s) => `Wywołania: ${s.calls} · Błędy: ${s.errors} · Listy narzędzi: ${s.toolsLists} · list_changed: ${s.listChanged}`,
      statCols: ["Narzędzie", "Wywołania", "Błędy", "śr. ms", "p95 ms", "maks. ms", "śr. rozmiar"],
      export: "Eksport",
      exportLead: "Do zgłoszeń błędów: JSON ze stanem, statystykami i wszystkimi wpisami albo NDJSON z jednym wpisem w wierszu. Plik trafia do folderu Pobrane.",
      exportJson: "Eksportuj jako JSON",
      exportNdjson: "Eksportuj jako NDJSON",
      redact: "Ukryj treść",
      saved: (path) => `Zapisano: ${path}`,
      reveal: "Pokaż w folderze",
      kinds: {
        call: "wywołanie",
        tools_list: "lista narzędzi",
        list_changed: "list_changed",
        session: "połączenie",
        note: "uwaga",
      },
      titles: {
        "connected": "połączono",
        "connected (always allowed)": "połączono (zawsze dozwolone)",
        "initialize": "initialize",
        "disconnected": "rozłączono",
        "always allowed by the user": "zawsze dozwolone",
        "allowed for this connection": "dozwolone dla tego połączenia",
        "denied by the user": "odrzucone",
        "approval not answered": "brak odpowiedzi na prośbę o zgodę",
        "approval ended (Tolvo locked or reloaded)": "zgoda wygasła (Tolvo zablokowany lub załadowany ponownie)",
        "Tolvo reloaded": "Tolvo załadowany ponownie",
        "Tolvo locked": "Tolvo zablokowany",
        "agent tools switched on in Tolvo": "narzędzia dla agentów włączone w Tolvo",
        "agent tools switched off in Tolvo": "narzędzia dla agentów wyłączone w Tolvo",
        "recording payloads on": "rejestrowanie treści: wł.",
        "recording payloads off": "rejestrowanie treści: wył.",
        "log cleared": "historia wyczyszczona",
      },
    },
};
  const t = AgentUi.pick(TEXTS);

  const view = {
    client: "",
    onlyErrors: false,
    events: true,
    redact: false,
    statsOpen: false,
    expanded: new Set(),
    details: new Map(),
    exported: "",
  };

  function size(bytes) {
    if (bytes === undefined || bytes === null) return "";
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 10240) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${Math.round(bytes / 1024)} KB`;
  }

  // Keys, strings, numbers and the three literals of a JSON text, each in a span of its class; the rest as text.
  const TOKEN = /("(?:\\u[0-9a-fA-F]{4}|\\[^u]|[^\\"])*")(\s*:)?|\b(?:true|false|null)\b|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g;

  function jsonBlock(value) {
    const text = typeof value === "string" ? value : JSON.stringify(value, null, 2) ?? String(value);
    const block = el("pre", { class: "json" });
    const plain = (part) => block.append(document.createTextNode(part));
    if (typeof value === "string") {
      plain(text);
      return block;
    }
    let at = 0;
    for (const match of text.matchAll(TOKEN)) {
      if (match.index > at) plain(text.slice(at, match.index));
      const kind = match[1] ? (match[2] ? "key" : "str") : /^[tfn]/.test(match[0]) ? "lit" : "num";
      block.append(el("span", { class: kind }, match[1] ?? match[0]));
      if (match[2]) plain(match[2]);
      at = match.index + match[0].length;
    }
    if (at < text.length) plain(text.slice(at));
    return block;
  }

  function parsedError(text) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  function shown(entry) {
    if (view.client && entry.client !== view.client) return false;
    if (view.onlyErrors && entry.status !== "error") return false;
    if (!view.events && entry.kind !== "call") return false;
    return true;
  }

  function toggle(entry, refresh) {
    if (view.expanded.has(entry.id)) {
      view.expanded.delete(entry.id);
      refresh();
      return;
    }
    view.expanded.add(entry.id);
    if (view.details.has(entry.id)) {
      refresh();
      return;
    }
    view.details.set(entry.id, "loading");
    refresh();
    invoke("agent_ui_log_entry", { id: entry.id })
      .then((full) => view.details.set(entry.id, full ?? "gone"), () => view.details.set(entry.id, "gone"))
      .then(() => refresh());
  }

  function result(entry) {
    if (entry.status === "running") return t.running;
    if (entry.status === "ok") return "ok";
    if (entry.status === "error") return entry.code || "error";
    return "";
  }

  function row(entry, refresh) {
    const expandable = entry.hasPayload === true || entry.payloadOmitted === true;
    const open = expandable && view.expanded.has(entry.id);
    const classes = ["entry", entry.kind, entry.status, expandable && "expandable", open && "open"].filter(Boolean);
    const event = entry.kind === "call"
      ? el("code", {}, entry.tool ?? entry.title)
      : `${own(t.kinds, entry.kind) ?? entry.kind} ${own(t.titles, entry.title) ?? entry.title}`;
    const tr = el("tr", {
      class: classes.join(" "),
      tabindex: expandable ? 0 : null,
      "aria-expanded": expandable ? String(open) : null,
    },
      el("td", {}, AgentUi.time(entry.at)),
      el("td", {}, entry.client ?? ""),
      el("td", {}, expandable ? el("span", { class: "chevron" }, open ? "▾ " : "▸ ") : null, event),
      el("td", {}, result(entry)),
      el("td", { class: "num" }, entry.durationMs ?? ""),
      el("td", { class: "num" }, size(entry.bytes)));
    if (expandable) {
      tr.addEventListener("click", () => toggle(entry, refresh));
      tr.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        toggle(entry, refresh);
      });
    }
    return tr;
  }

  function detailRow(entry) {
    const detail = view.details.get(entry.id);
    const cell = el("td", { colspan: 6 });
    if (detail === "loading" || detail === undefined) {
      cell.append(el("p", { class: "muted" }, t.loading));
    } else if (detail === "gone") {
      cell.append(el("p", { class: "muted" }, t.gone));
    } else {
      const parts = [
        ["args", t.args, detail.args],
        ["result", t.result, detail.result],
        ["error", t.error, detail.error === undefined ? undefined : parsedError(detail.error)],
        ["detail", t.detail, detail.detail],
      ];
      for (const [member, label, value] of parts) {
        if (!Object.hasOwn(detail, member)) continue;
        cell.append(el("div", { class: "part" }, el("h4", {}, label), jsonBlock(value)));
      }
      if (detail.payloadOmitted) cell.append(el("p", { class: "muted" }, t.omitted));
    }
    return el("tr", { class: "detail" }, cell);
  }

  function toolbar(log, refresh) {
    const names = [...new Set(log.map((e) => e.client).filter((name) => typeof name === "string" && name))].sort();
    const select = el("select", { "aria-label": t.client },
      el("option", { value: "", selected: view.client === "" }, t.all),
      names.map((name) => el("option", { value: name, selected: view.client === name }, name)));
    select.addEventListener("change", () => {
      view.client = select.value;
      refresh();
    });
    const check = (key, label) => {
      const box = el("input", { type: "checkbox", checked: view[key] });
      box.checked = view[key];
      box.addEventListener("change", () => {
        view[key] = box.checked;
        refresh();
      });
      return el("label", { class: "check" }, box, label);
    };
    const clear = el("button", { type: "button", class: "quiet" }, t.clear);
    clear.addEventListener("click", () => {
      view.expanded.clear();
      view.details.clear();
      invoke("agent_ui_clear_log").then(refresh, refresh);
    });
    return el("div", { class: "row wrap toolbar" }, select, check("onlyErrors", t.onlyErrors), check("events", t.events),
      el("div", { class: "grow" }), clear);
  }

  function logTable(log, refresh) {
    const rows = [];
    for (const entry of log.filter(shown)) {
      rows.push(row(entry, refresh));
      if (view.expanded.has(entry.id) && (entry.hasPayload === true || entry.payloadOmitted === true)) {
        rows.push(detailRow(entry));
      }
    }
    if (rows.length === 0) return el("p", { class: "empty" }, t.empty);
    const cols = t.cols;
    return el("div", { class: "log-box" },
      el("table", { class: "log" },
        el("thead", {}, el("tr", {}, cols.map((name, i) => el("th", { class: i >= cols.length - 2 ? "num" : null }, name)))),
        el("tbody", {}, rows)));
  }

  function statistics(stats) {
    const totals = stats?.totals ?? { calls: 0, errors: 0, toolsLists: 0, listChanged: 0 };
    const tools = Array.isArray(stats?.tools) ? stats.tools : [];
    const block = el("details", { class: "stats", open: view.statsOpen },
      el("summary", {}, `${t.stats} · ${t.totals(totals)}`));
    block.open = view.statsOpen;
    block.addEventListener("toggle", () => { view.statsOpen = block.open; });
    if (tools.length === 0) {
      block.append(el("p", { class: "empty" }, t.empty));
    } else {
      block.append(el("table", {},
        el("thead", {}, el("tr", {}, t.statCols.map((name, i) => el("th", { class: i ? "num" : null }, name)))),
        el("tbody", {}, tools.map((tool) => el("tr", {},
          el("td", {}, el("code", {}, tool.tool)),
          el("td", { class: "num" }, tool.calls),
          el("td", { class: tool.errors > 0 ? "num warn" : "num" }, tool.errors),
          el("td", { class: "num" }, tool.avgMs),
          el("td", { class: "num" }, tool.p95Ms),
          el("td", { class: "num" }, tool.maxMs),
          el("td", { class: "num" }, size(tool.avgBytes)))))));
    }
    return block;
  }

  function exportBlock(refresh) {
    const start = (format) => invoke("agent_ui_export", { format, redact: view.redact })
      .then((path) => { view.exported = path; }, (error) => { view.exported = `! ${errorText(error)}`; })
      .then(() => refresh());
    const redact = el("input", { type: "checkbox", checked: view.redact });
    redact.checked = view.redact;
    redact.addEventListener("change", () => { view.redact = redact.checked; });
    const block = el("div", { class: "export" },
      el("h3", {}, t.export),
      el("p", { class: "small muted" }, t.exportLead),
      el("div", { class: "row wrap" },
        el("button", { type: "button", class: "primary", onclick: () => start("json") }, t.exportJson),
        el("button", { type: "button", onclick: () => start("ndjson") }, t.exportNdjson),
        el("label", { class: "check" }, redact, t.redact)));
    if (view.exported.startsWith("! ")) {
      block.append(el("p", { class: "note" }, view.exported.slice(2)));
    } else if (view.exported) {
      block.append(el("div", { class: "note info row wrap" }, el("span", { class: "grow" }, t.saved(view.exported)),
        el("button", { type: "button", class: "quiet", onclick: () => invoke("agent_ui_reveal_export").catch(() => {}) },
          t.reveal)));
    }
    return block;
  }

  function section(state, refresh) {
    const log = Array.isArray(state.log) ? state.log : [];
    const record = el("input", { type: "checkbox", role: "switch", "aria-label": t.record, checked: state.recording === true });
    record.checked = state.recording === true;
    record.addEventListener("change", () => {
      invoke("agent_ui_set_recording", { recording: record.checked }).then(refresh, refresh);
    });
    return el("section", { class: "card always traffic" },
      el("div", { class: "row" }, el("h2", { class: "grow" }, t.title),
        el("label", { class: "row" }, el("span", {}, t.record), el("span", { class: "switch" }, record, el("span", {})))),
      state.recording ? el("p", { class: "note" }, t.leadOn) : el("p", { class: "small muted" }, t.leadOff),
      toolbar(log, refresh),
      logTable(log, refresh),
      statistics(state.stats),
      exportBlock(refresh));
  }

  return Object.freeze({ section, view, size, texts: TEXTS });
})();
