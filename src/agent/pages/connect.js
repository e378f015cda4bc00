// connect.js — AgentConnect, the Connect section of the Agent Access page: for one chosen agent client, whether it
// already starts tolvo-mcp, and the way it offers to change that (its own install link, a configuration file the
// shell writes, or a command for a terminal); for clients not listed, a manual setup with a ready JSON snippet.
//
// The facts come from the state's `shim` and `clients` (the gateway reads each client's file on every refresh). The
// chosen client is remembered in local storage; the line that the last click on a client's button left is kept in
// `messages` for the life of the page and is part of the page's change signature, so a new line renders at once.

const AgentConnect = (() => {
  "use strict";

  const { el, invoke, errorText, own } = AgentUi;
  const STORAGE_KEY = "tolvo-agent-connect-client";
  const MANUAL = "manual";

  const TEXTS = {
    en: {
      title: "Connect",
      lead: "Agents start tolvo-mcp as a command. Tolvo asks the first time each program connects.",
      configured: "Added",
      notConfigured: "Not added",
      other: (cmd) => `"tolvo-desktop" points to another command: ${cmd}`,
      add: "Add",
      again: "Add again",
      open: (name) => `Open in ${name}`,
      copy: "Copy",
      copied: "Copied",
      orCommand: "Or in a terminal:",
      choose: "Client",
      manual: "Manual setup",
      manualLead: "For agents not listed: add an MCP server with transport stdio that runs this command without arguments.",
      transport: "Transport",
      commandLabel: "Command",
      argsLabel: "Arguments",
      none: "none",
      json: "As JSON (the mcpServers format many clients understand):",
      shimMissing: "tolvo-mcp is missing next to the app. Please reinstall the app.",
      opened: (name) => `${name} opened and now asks whether to add Tolvo.`,
      added: (path, after) => `Added to ${path}. ${after}`,
      hints: {
        goose: "Adds Tolvo to Goose's config.yaml and keeps a copy of the previous file. Goose links only allow npx, uvx and similar commands.",
        "claude-desktop": "Adds Tolvo to claude_desktop_config.json and keeps a copy of the previous file.",
        cursor: "Opens Cursor, which asks before it adds anything.",
        vscode: "Opens VS Code, which asks before it adds anything.",
        lmstudio: "Opens LM Studio, which asks before it adds anything.",
        codex: "Adds Tolvo to Codex's config.toml (app and CLI) and keeps a copy of the previous file.",
        "claude-code": "Run in a terminal:",
        gemini: "Run in a terminal:",
      },
      after: {
        goose: "Start a new session in Goose.",
        "claude-desktop": "Quit and restart Claude Desktop.",
        codex: "Start a new session in Codex.",
      },
    },
    de: {
      title: "Verbinden",
      lead: "Agenten starten tolvo-mcp als Befehl. Tolvo fragt beim ersten Zugriff jedes Programms nach.",
      configured: "Eingetragen",
      notConfigured: "Nicht eingetragen",
      other: (cmd) => `Unter „tolvo-desktop“ steht ein anderer Befehl: ${cmd}`,
      add: "Eintragen",
      again: "Erneut eintragen",
      open: (name) => `In ${name} öffnen`,
      copy: "Kopieren",
      copied: "Kopiert",
      orCommand: "Oder im Terminal:",
      choose: "Client",
      manual: "Manuell einrichten",
      manualLead: "Für Agenten ohne eigene Anleitung: einen MCP-Server mit Transport stdio anlegen, der diesen Befehl ohne Argumente startet.",
      transport: "Transport",
      commandLabel: "Befehl",
      argsLabel: "Argumente",
      none: "keine",
      json: "Als JSON (mcpServers-Format, das viele Clients verstehen):",
      shimMissing: "tolvo-mcp fehlt neben der App. Bitte die App neu installieren.",
      opened: (name) => `${name} wurde geöffnet und fragt jetzt, ob es Tolvo hinzufügen soll.`,
      added: (path, after) => `Eingetragen in ${path}. ${after}`,
      hints: {
        goose: "Trägt Tolvo in Goose' config.yaml ein, mit Sicherung der alten Datei. Goose-Links erlauben nur npx, uvx und ähnliche Befehle.",
        "claude-desktop": "Trägt Tolvo in claude_desktop_config.json ein, mit Sicherung der alten Datei.",
        cursor: "Öffnet Cursor, das vor dem Hinzufügen nachfragt.",
        vscode: "Öffnet VS Code, das vor dem Hinzufügen nachfragt.",
        lmstudio: "Öffnet LM Studio, das vor dem Hinzufügen nachfragt.",
        codex: "Trägt Tolvo in Codex' config.toml ein (gilt für App und CLI), mit Sicherung der alten Datei.",
        "claude-code": "Im Terminal ausführen:",
        gemini: "Im Terminal ausführen:",
      },
      after: {
        goose: "Starte in Goose eine neue Sitzung.",
        "claude-desktop": "Beende Claude Desktop und starte es neu.",
        codex: "Starte in Codex eine neue Sitzung.",
      },
    },
    es: {
      title: "Conectar",
      lead: "Los agentes inician tolvo-mcp como comando. Tolvo pregunta la primera vez que cada programa se conecta.",
      configured: "Añadido",
      notConfigured: "No añadido",
      other: (cmd) => `«tolvo-desktop» apunta a otro comando: ${cmd}`,
      add: "Añadir",
      again: "Volver a añadir",
      open: (name) => `Abrir en ${name}`,
      copy: "Copiar",
      copied: "Copiado",
      orCommand: "O en un terminal:",
      choose: "Cliente",
      manual: "Configuración manual",
      manualLead: "Para agentes que no aparecen en la lista: añade un servidor MCP con transporte stdio que ejecute este comando sin argumentos.",
      transport: "Transporte",
      commandLabel: "Comando",
      argsLabel: "Argumentos",
      none: "ninguno",
      json: "Como JSON (el formato mcpServers que entienden muchos clientes):",
      shimMissing: "Falta tolvo-mcp junto a la app. Vuelve a instalar la app.",
      opened: (name) => `${name} se ha abierto y ahora pregunta si debe añadir Tolvo.`,
      added: (path, after) => `Añadido a ${path}. ${after}`,
      hints: {
        goose: "Añade Tolvo al config.yaml de Goose y guarda una copia del archivo anterior. Los enlaces de Goose solo permiten npx, uvx y comandos similares.",
        "claude-desktop": "Añade Tolvo a claude_desktop_config.json y guarda una copia del archivo anterior.",
        cursor: "Abre Cursor, que pregunta antes de añadir nada.",
        vscode: "Abre VS Code, que pregunta antes de añadir nada.",
        lmstudio: "Abre LM Studio, que pregunta antes de añadir nada.",
        codex: "Añade Tolvo al config.toml de Codex (app y CLI) y guarda una copia del archivo anterior.",
        "claude-code": "Ejecuta en un terminal:",
        gemini: "Ejecuta en un terminal:",
      },
      after: {
        goose: "Inicia una nueva sesión en Goose.",
        "claude-desktop": "Cierra Claude Desktop y vuelve a abrirlo.",
        codex: "Inicia una nueva sesión en Codex.",
      },
    },
    fr: {
      title: "Connecter",
      lead: "Les agents lancent tolvo-mcp comme commande. Tolvo demande la première fois que chaque programme se connecte.",
      configured: "Ajouté",
      notConfigured: "Non ajouté",
      other: (cmd) => `« tolvo-desktop » pointe vers une autre commande : ${cmd}`,
      add: "Ajouter",
      again: "Ajouter à nouveau",
      open: (name) => `Ouvrir dans ${name}`,
      copy: "Copier",
      copied: "Copié",
      orCommand: "Ou dans un terminal :",
      choose: "Client",
      manual: "Configuration manuelle",
      manualLead: "Pour les agents non listés : ajoutez un serveur MCP avec le transport stdio qui exécute cette commande sans arguments.",
      transport: "Transport",
      commandLabel: "Commande",
      argsLabel: "Arguments",
      none: "aucun",
      json: "En JSON (le format mcpServers que comprennent de nombreux clients) :",
      shimMissing: "tolvo-mcp est absent à côté de l'app. Veuillez réinstaller l'app.",
      opened: (name) => `${name} s'est ouvert et demande maintenant s'il doit ajouter Tolvo.`,
      added: (path, after) => `Ajouté à ${path}. ${after}`,
      hints: {
        goose: "Ajoute Tolvo au fichier config.yaml de Goose et conserve une copie du fichier précédent. Les liens Goose n'autorisent que npx, uvx et des commandes similaires.",
        "claude-desktop": "Ajoute Tolvo à claude_desktop_config.json et conserve une copie du fichier précédent.",
        cursor: "Ouvre Cursor, qui demande avant d'ajouter quoi que ce soit.",
        vscode: "Ouvre VS Code, qui demande avant d'ajouter quoi que ce soit.",
        lmstudio: "Ouvre LM Studio, qui demande avant d'ajouter quoi que ce soit.",
        codex: "Ajoute Tolvo au fichier config.toml de Codex (app et CLI) et conserve une copie du fichier précédent.",
        "claude-code": "À exécuter dans un terminal :",
        gemini: "À exécuter dans un terminal :",
      },
      after: {
        goose: "Démarrez une nouvelle session dans Goose.",
        "claude-desktop": "Quittez Claude Desktop et relancez-le.",
        codex: "Démarrez une nouvelle session dans Codex.",
      },
    },
    it: {
      title: "Connetti",
      lead: "Gli agenti avviano tolvo-mcp come comando. Tolvo chiede la prima volta che ogni programma si connette.",
      configured: "Aggiunto",
      notConfigured: "Non aggiunto",
      other: (cmd) => `«tolvo-desktop» punta a un altro comando: ${cmd}`,
      add: "Aggiungi",
      again: "Aggiungi di nuovo",
      open: (name) => `Apri in ${name}`,
      copy: "Copia",
      copied: "Copiato",
      orCommand: "Oppure in un terminale:",
      choose: "Client",
      manual: "Configurazione manuale",
      manualLead: "Per gli agenti non elencati: aggiungi un server MCP con trasporto stdio che esegue questo comando senza argomenti.",
      transport: "Trasporto",
      commandLabel: "Comando",
      argsLabel: "Argomenti",
      none: "nessuno",
      json: "Come JSON (il formato mcpServers compreso da molti client):",
      shimMissing: "tolvo-mcp manca accanto all'app. Reinstalla l'app.",
      opened: (name) => `${name} si è aperto e ora chiede se aggiungere Tolvo.`,
      added: (path, after) => `Aggiunto a ${path}. ${after}`,
      hints: {
        goose: "Aggiunge Tolvo al config.yaml di Goose e conserva una copia del file precedente. I link di Goose consentono solo npx, uvx e comandi simili.",
        "claude-desktop": "Aggiunge Tolvo a claude_desktop_config.json e conserva una copia del file precedente.",
        cursor: "Apre Cursor, che chiede prima di aggiungere qualcosa.",
        vscode: "Apre VS Code, che chiede prima di aggiungere qualcosa.",
        lmstudio: "Apre LM Studio, che chiede prima di aggiungere qualcosa.",
        codex: "Aggiunge Tolvo al config.toml di Codex (app e CLI) e conserva una copia del file precedente.",
        "claude-code": "Esegui in un terminale:",
        gemini: "Esegui in un terminale:",
      },
      after: {
        goose: "Avvia una nuova sessione in Goose.",
        "claude-desktop": "Chiudi Claude Desktop e riavvialo.",
        codex: "Avvia una nuova sessione in Codex.",
      },
    },
    nb: {
      title: "Koble til",
      lead: "Agenter starter tolvo-mcp som en kommando. Tolvo spør første gang hvert program kobler til.",
      configured: "Lagt til",
      notConfigured: "Ikke lagt til",
      other: (cmd) => `«tolvo-desktop» peker til en annen kommando: ${cmd}`,
      add: "Legg til",
      again: "Legg til på nytt",
      open: (name) => `Åpne i ${name}`,
      copy: "Kopier",
      copied: "Kopiert",
      orCommand: "Eller i en terminal:",
      choose: "Klient",
      manual: "Manuelt oppsett",
      manualLead: "For agenter som ikke står i listen: legg til en MCP-server med transport stdio som kjører denne kommandoen uten argumenter.",
      transport: "Transport",
      commandLabel: "Kommando",
      argsLabel: "Argumenter",
      none: "ingen",
      json: "Som JSON (mcpServers-formatet som mange klienter forstår):",
      shimMissing: "tolvo-mcp mangler ved siden av appen. Installer appen på nytt.",
      opened: (name) => `${name} er åpnet og spør nå om Tolvo skal legges til.`,
      added: (path, after) => `Lagt til i ${path}. ${after}`,
      hints: {
        goose: "Legger Tolvo til i Goose sin config.yaml og tar vare på en kopi av den forrige filen. Goose-lenker tillater bare npx, uvx og lignende kommandoer.",
        "claude-desktop": "Legger Tolvo til i claude_desktop_config.json og tar vare på en kopi av den forrige filen.",
        cursor: "Åpner Cursor, som spør før noe legges til.",
        vscode: "Åpner VS Code, som spør før noe legges til.",
        lmstudio: "Åpner LM Studio, som spør før noe legges til.",
        codex: "Legger Tolvo til i Codex sin config.toml (app og CLI) og tar vare på en kopi av den forrige filen.",
        "claude-code": "Kjør i en terminal:",
        gemini: "Kjør i en terminal:",
      },
      after: {
        goose: "Start en ny økt i Goose.",
        "claude-desktop": "Avslutt Claude Desktop og start det på nytt.",
        codex: "Start en ny økt i Codex.",
      },
    },
    nl: {
      title: "Verbinden",
      lead: "Agents starten tolvo-mcp als opdracht. Tolvo vraagt het de eerste keer dat elk programma verbinding maakt.",
      configured: "Toegevoegd",
      notConfigured: "Niet toegevoegd",
      other: (cmd) => `“tolvo-desktop” verwijst naar een andere opdracht: ${cmd}`,
      add: "Toevoegen",
      again: "Opnieuw toevoegen",
      open: (name) => `Openen in ${name}`,
      copy: "Kopiëren",
      copied: "Gekopieerd",
      orCommand: "Of in een terminal:",
      choose: "Client",
      manual: "Handmatig instellen",
      manualLead: "Voor agents die niet in de lijst staan: voeg een MCP-server met transport stdio toe die deze opdracht zonder argumenten uitvoert.",
      transport: "Transport",
      commandLabel: "Opdracht",
      argsLabel: "Argumenten",
      none: "geen",
      json: "Als JSON (het mcpServers-formaat dat veel clients begrijpen):",
      shimMissing: "tolvo-mcp ontbreekt naast de app. Installeer de app opnieuw.",
      opened: (name) => `${name} is geopend en vraagt nu of Tolvo moet worden toegevoegd.`,
      added: (path, after) => `Toegevoegd aan ${path}. ${after}`,
      hints: {
        goose: "Voegt Tolvo toe aan de config.yaml van Goose en bewaart een kopie van het vorige bestand. Goose-links staan alleen npx, uvx en vergelijkbare opdrachten toe.",
        "claude-desktop": "Voegt Tolvo toe aan claude_desktop_config.json en bewaart een kopie van het vorige bestand.",
        cursor: "Opent Cursor, dat het vraagt voordat er iets wordt toegevoegd.",
        vscode: "Opent VS Code, dat het vraagt voordat er iets wordt toegevoegd.",
        lmstudio: "Opent LM Studio, dat het vraagt voordat er iets wordt toegevoegd.",
        codex: "Voegt Tolvo toe aan de config.toml van Codex (app en CLI) en bewaart een kopie van het vorige bestand.",
        "claude-code": "Voer uit in een terminal:",
        gemini: "Voer uit in een terminal:",
      },
      after: {
        goose: "Start een nieuwe sessie in Goose.",
        "claude-desktop": "Sluit Claude Desktop af en start het opnieuw.",
        codex: "Start een nieuwe sessie in Codex.",
      },
    },
    pl: {
      title: "Połącz",
      lead: "Agenci uruchamiają tolvo-mcp jako polecenie. Tolvo pyta przy pierwszym połączeniu każdego programu.",
      configured: "Dodano",
      notConfigured: "Nie dodano",
      other: (cmd) => `„tolvo-desktop” wskazuje na inne polecenie: ${cmd}`,
      add: "Dodaj",
      again: "Dodaj ponownie",
      open: (name) => `Otwórz w ${name}`,
      copy: "Kopiuj",
      copied: "Skopiowano",
      orCommand: "Albo w terminalu:",
      choose: "Klient",
      manual: "Konfiguracja ręczna",
      manualLead: "Dla agentów spoza listy: dodaj serwer MCP z transportem stdio, który uruchamia to polecenie bez argumentów.",
      transport: "Transport",
      commandLabel: "Polecenie",
      argsLabel: "Argumenty",
      none: "brak",
      json: "Jako JSON (format mcpServers, który rozumie wielu klientów):",
      shimMissing: "Obok aplikacji brakuje tolvo-mcp. Zainstaluj aplikację ponownie.",
      opened: (name) => `Otwarto ${name}; program pyta teraz, czy dodać Tolvo.`,
      added: (path, after) => `Dodano do ${path}. ${after}`,
      hints: {
        goose: "Dodaje Tolvo do pliku config.yaml programu Goose i zachowuje kopię poprzedniego pliku. Linki Goose pozwalają tylko na npx, uvx i podobne polecenia.",
        "claude-desktop": "Dodaje Tolvo do claude_desktop_config.json i zachowuje kopię poprzedniego pliku.",
        cursor: "Otwiera Cursor, który pyta, zanim cokolwiek doda.",
        vscode: "Otwiera VS Code, który pyta, zanim cokolwiek doda.",
        lmstudio: "Otwiera LM Studio, który pyta, zanim cokolwiek doda.",
        codex: "Dodaje Tolvo do pliku config.toml programu Codex (aplikacja i CLI) i zachowuje kopię poprzedniego pliku.",
        "claude-code": "Uruchom w terminalu:",
        gemini: "Uruchom w terminalu:",
      },
      after: {
        goose: "Rozpocznij nową sesję w Goose.",
        "claude-desktop": "Zamknij Claude Desktop i uruchom go ponownie.",
        codex: "Rozpocznij nową sesję w Codex.",
      },
    },
};
  const t = AgentUi.pick(TEXTS);

  const messages = {};
  let remembered = null;  // the choice when local storage cannot keep it

  function stored() {
    try {
      return localStorage.getItem(STORAGE_KEY) ?? remembered;
    } catch {
      return remembered;
    }
  }

  function store(choice) {
    remembered = choice;
    try {
      localStorage.setItem(STORAGE_KEY, choice);
    } catch {
      // the choice lasts as long as the page
    }
  }

  function choose(clients) {
    const valid = [...clients.map((c) => c.id), MANUAL];
    const choice = stored();
    if (valid.includes(choice)) return choice;
    return (clients.find((c) => c.configured === true) ?? clients[0])?.id ?? MANUAL;
  }

  function copyField(value, label) {
    const input = el("input", { type: "text", class: "mono", readonly: true, value, "aria-label": label });
    input.value = value;
    const button = el("button", { type: "button", onclick: () => AgentUi.copyFrom(input, button, t.copied) }, t.copy);
    return el("div", { class: "copy-field" }, input, button);
  }

  function statusBadge(client) {
    if (client.configured === undefined) return null;
    if (client.configured === true) return el("span", { class: "badge good" }, el("span", { class: "dot" }), t.configured);
    return el("span", { class: "badge" }, t.notConfigured);
  }

  function act(client, button, refresh) {
    button.disabled = true;
    const done = (message) => {
      messages[client.id] = message;
      refresh();
    };
    const failed = (error) => done({ text: errorText(error), error: true });
    if (client.action === "link") {
      invoke("agent_ui_open_client_link", { id: client.id })
        .then(() => done({ text: t.opened(client.name), error: false }), failed);
    } else {
      invoke("agent_ui_add_to_client", { id: client.id })
        .then((path) => done({ text: t.added(path, own(t.after, client.id) ?? ""), error: false }), failed);
    }
  }

  function clientBlock(client, refresh) {
    const block = el("div", { class: "connect-client" },
      el("div", { class: "row" }, el("b", {}, client.name), statusBadge(client)),
      el("p", { class: "small muted" }, own(t.hints, client.id) ?? ""));
    if (client.otherCommand) block.append(el("p", { class: "note" }, t.other(client.otherCommand)));
    if (client.action === "link" || client.action === "config") {
      const label = client.action === "link" ? t.open(client.name) : client.configured === true ? t.again : t.add;
      const button = el("button", { type: "button", class: client.configured === true ? null : "primary" }, label);
      button.addEventListener("click", () => act(client, button, refresh));
      block.append(el("div", { class: "row" }, button));
    }
    if (client.command) {
      if (client.action !== "command") block.append(el("p", { class: "small muted" }, t.orCommand));
      block.append(copyField(client.command, client.name));
    }
    const message = own(messages, client.id);
    if (message) block.append(el("p", { class: message.error ? "note" : "note info" }, message.text));
    return block;
  }

  function manualBlock(path) {
    const json = JSON.stringify({ mcpServers: { "tolvo-desktop": { command: path, args: [] } } }, null, 2);
    const area = el("textarea", { class: "mono", rows: 8, readonly: true, "aria-label": t.json }, json);
    area.value = json;
    const copy = el("button", { type: "button", onclick: () => AgentUi.copyFrom(area, copy, t.copied) }, t.copy);
    return el("div", { class: "connect-client" },
      el("p", { class: "small muted" }, t.manualLead),
      el("dl", { class: "facts" },
        el("dt", {}, t.transport), el("dd", {}, el("code", {}, "stdio")),
        el("dt", {}, t.commandLabel), el("dd", {}, copyField(path ?? "", t.commandLabel)),
        el("dt", {}, t.argsLabel), el("dd", {}, t.none)),
      el("p", {}, t.json),
      el("div", { class: "copy-area" }, area, copy));
  }

  function section(state, refresh) {
    const shim = state.shim ?? {};
    if (!shim.exists) {
      return el("section", { class: "card connect" }, el("h2", {}, t.title), el("p", { class: "note" }, t.shimMissing));
    }
    const clients = Array.isArray(state.clients) ? state.clients : [];
    const choice = choose(clients);
    const select = el("select", { "aria-label": t.choose },
      clients.map((c) => el("option", { value: c.id, selected: c.id === choice },
        c.configured === true ? `${c.name} ✓` : c.name)),
      el("option", { value: MANUAL, selected: choice === MANUAL }, t.manual));
    select.addEventListener("change", () => {
      store(select.value);
      refresh();
    });
    const chosen = clients.find((c) => c.id === choice);
    return el("section", { class: "card connect" },
      el("div", { class: "row wrap" },
        el("div", { class: "grow" }, el("h2", {}, t.title), el("p", { class: "muted" }, t.lead)),
        el("label", { class: "row" }, el("span", {}, t.choose), select)),
      chosen ? clientBlock(chosen, refresh) : manualBlock(shim.path));
  }

  return Object.freeze({ section, messages, texts: TEXTS });
})();
