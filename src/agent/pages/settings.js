// settings.js — the Agent Access page: the gateway's switch and the web application's state, the Connect section,
// the connected agents, the always-allowed programs and the Traffic section, top to bottom.
//
// The page asks for the whole state (`agent_ui_state`) at start and then once a second, and renders only when the
// state's JSON text, together with the Connect section's messages, differs from what it rendered last: a selection
// in a command field survives the ticks in between. A section that changes only the view (a filter, an open row)
// forces a render by forgetting that signature.

(() => {
  "use strict";

  const { el, invoke, errorText } = AgentUi;

  const TEXTS = {
    en: {
      title: "Agent Access",
      lead: "AI agents such as Goose or Claude Code can use Tolvo's tools through tolvo-mcp. Tolvo asks before a program may connect and still confirms changes itself.",
      on: "Agent access on",
      off: "Agent access off",
      switchOnHint: "The switch is in Tolvo under Preferences → General → \"Offer agent tools\", the same one as for WebMCP in the browser.",
      tolvoLocked: "Tolvo locked",
      tolvoUnlocked: "Tolvo unlocked",
      tolvoNotLoaded: "Tolvo not loaded",
      toolsOn: (n) => `${n} tools offered`,
      toolsOffHint: "Switch on Preferences → General → \"Offer agent tools\" in Tolvo.",
      clients: "Connected",
      noClients: "No agent connected.",
      disconnect: "Disconnect",
      disconnectAll: "Disconnect all",
      approval: { pending: "waiting for approval", connection: "allowed for this connection", listed: "always allowed", denied: "denied" },
      interpreter: "Interpreter",
      calls: (n) => (n === 1 ? `1 call` : `${n} calls`),
      since: (t) => `since ${t}`,
      claims: (name) => `calls itself "${name}"`,
      allowed: "Always allowed programs",
      allowedLead: "Signed programs only, bound to path and signature. Interpreters and unsigned programs ask on every connection.",
      noAllowed: "None yet.",
      remove: "Remove",
      added: (d) => `allowed on ${d}`,
      signedBy: (name) => `Signed by ${name}`,
      unsigned: "Not signed",
    },
    de: {
      title: "Agent-Zugriff",
      lead: "KI-Agenten wie Goose, Claude oder Cursor können Tolvos Tools über tolvo-mcp verwenden. Tolvo fragt, bevor ein Programm zugreifen darf, und bestätigt Änderungen weiterhin selbst.",
      on: "Agent-Zugriff an",
      off: "Agent-Zugriff aus",
      switchOnHint: "Geschaltet wird in Tolvo unter Einstellungen → Allgemein → „Agenten-Werkzeuge anbieten“, derselbe Schalter wie für WebMCP im Browser.",
      tolvoLocked: "Tolvo gesperrt",
      tolvoUnlocked: "Tolvo entsperrt",
      tolvoNotLoaded: "Tolvo nicht geladen",
      toolsOn: (n) => `${n} Tools angeboten`,
      toolsOffHint: "In Tolvo unter Einstellungen → Allgemein → „Agenten-Werkzeuge anbieten“ einschalten.",
      clients: "Verbunden",
      noClients: "Kein Agent verbunden.",
      disconnect: "Trennen",
      disconnectAll: "Alle trennen",
      approval: { pending: "wartet auf Freigabe", connection: "für diese Verbindung erlaubt", listed: "immer erlaubt", denied: "abgelehnt" },
      interpreter: "Interpreter",
      calls: (n) => (n === 1 ? `1 Aufruf` : `${n} Aufrufe`),
      since: (t) => `seit ${t}`,
      claims: (name) => `meldet sich als „${name}“`,
      allowed: "Immer erlaubte Programme",
      allowedLead: "Nur signierte Programme, gebunden an Pfad und Signatur. Interpreter und unsignierte Programme fragen bei jeder Verbindung.",
      noAllowed: "Noch keine.",
      remove: "Entfernen",
      added: (d) => `erlaubt am ${d}`,
      signedBy: (name) => `Signiert von ${name}`,
      unsigned: "Nicht signiert",
    },
    es: {
      title: "Acceso de agentes",
      lead: "Los agentes de IA como Goose o Claude Code pueden usar las herramientas de Tolvo a través de tolvo-mcp. Tolvo pregunta antes de que un programa pueda conectarse y sigue confirmando él mismo los cambios.",
      on: "Acceso de agentes activado",
      off: "Acceso de agentes desactivado",
      switchOnHint: "El interruptor está en Tolvo, en Preferencias → General → «Ofrecer herramientas para agentes», el mismo que para WebMCP en el navegador.",
      tolvoLocked: "Tolvo bloqueado",
      tolvoUnlocked: "Tolvo desbloqueado",
      tolvoNotLoaded: "Tolvo no cargado",
      toolsOn: (n) => (n === 1 ? `1 herramienta ofrecida` : `${n} herramientas ofrecidas`),
      toolsOffHint: "Activa en Tolvo Preferencias → General → «Ofrecer herramientas para agentes».",
      clients: "Conectados",
      noClients: "Ningún agente conectado.",
      disconnect: "Desconectar",
      disconnectAll: "Desconectar todos",
      approval: { pending: "esperando aprobación", connection: "permitido para esta conexión", listed: "siempre permitido", denied: "rechazado" },
      interpreter: "Intérprete",
      calls: (n) => (n === 1 ? `1 llamada` : `${n} llamadas`),
      since: (t) => `desde ${t}`,
      claims: (name) => `se identifica como «${name}»`,
      allowed: "Programas siempre permitidos",
      allowedLead: "Solo programas firmados, vinculados a la ruta y a la firma. Los intérpretes y los programas sin firmar preguntan en cada conexión.",
      noAllowed: "Ninguno todavía.",
      remove: "Quitar",
      added: (d) => `permitido el ${d}`,
      signedBy: (name) => `Firmado por ${name}`,
      unsigned: "Sin firmar",
    },
    fr: {
      title: "Accès des agents",
      lead: "Des agents IA comme Goose ou Claude Code peuvent utiliser les outils de Tolvo via tolvo-mcp. Tolvo demande avant qu'un programme puisse se connecter et confirme toujours lui-même les modifications.",
      on: "Accès des agents activé",
      off: "Accès des agents désactivé",
      switchOnHint: "Le commutateur se trouve dans Tolvo sous Préférences → Général → « Proposer les outils pour agents », le même que pour WebMCP dans le navigateur.",
      tolvoLocked: "Tolvo verrouillé",
      tolvoUnlocked: "Tolvo déverrouillé",
      tolvoNotLoaded: "Tolvo non chargé",
      toolsOn: (n) => (n <= 1 ? `${n} outil proposé` : `${n} outils proposés`),
      toolsOffHint: "Activez Préférences → Général → « Proposer les outils pour agents » dans Tolvo.",
      clients: "Connectés",
      noClients: "Aucun agent connecté.",
      disconnect: "Déconnecter",
      disconnectAll: "Tout déconnecter",
      approval: { pending: "en attente d'autorisation", connection: "autorisé pour cette connexion", listed: "toujours autorisé", denied: "refusé" },
      interpreter: "Interpréteur",
      calls: (n) => (n <= 1 ? `${n} appel` : `${n} appels`),
      since: (t) => `depuis ${t}`,
      claims: (name) => `se présente comme « ${name} »`,
      allowed: "Programmes toujours autorisés",
      allowedLead: "Uniquement des programmes signés, liés au chemin et à la signature. Les interpréteurs et les programmes non signés demandent à chaque connexion.",
      noAllowed: "Aucun pour l'instant.",
      remove: "Retirer",
      added: (d) => `autorisé le ${d}`,
      signedBy: (name) => `Signé par ${name}`,
      unsigned: "Non signé",
    },
    it: {
      title: "Accesso agenti",
      lead: "Agenti IA come Goose o Claude Code possono usare gli strumenti di Tolvo tramite tolvo-mcp. Tolvo chiede prima che un programma possa connettersi e continua a confermare da sé le modifiche.",
      on: "Accesso agenti attivo",
      off: "Accesso agenti disattivato",
      switchOnHint: "L'interruttore si trova in Tolvo in Preferenze → Generale → «Offri strumenti per agenti», lo stesso usato per WebMCP nel browser.",
      tolvoLocked: "Tolvo bloccato",
      tolvoUnlocked: "Tolvo sbloccato",
      tolvoNotLoaded: "Tolvo non caricato",
      toolsOn: (n) => (n === 1 ? `1 strumento offerto` : `${n} strumenti offerti`),
      toolsOffHint: "Attiva in Tolvo Preferenze → Generale → «Offri strumenti per agenti».",
      clients: "Connessi",
      noClients: "Nessun agente connesso.",
      disconnect: "Disconnetti",
      disconnectAll: "Disconnetti tutti",
      approval: { pending: "in attesa di approvazione", connection: "consentito per questa connessione", listed: "sempre consentito", denied: "rifiutato" },
      interpreter: "Interprete",
      calls: (n) => (n === 1 ? `1 chiamata` : `${n} chiamate`),
      since: (t) => `dalle ${t}`,
      claims: (name) => `si presenta come «${name}»`,
      allowed: "Programmi sempre consentiti",
      allowedLead: "Solo programmi firmati, legati a percorso e firma. Interpreti e programmi non firmati chiedono a ogni connessione.",
      noAllowed: "Ancora nessuno.",
      remove: "Rimuovi",
      added: (d) => `consentito il ${d}`,
      signedBy: (name) => `Firmato da ${name}`,
      unsigned: "Non firmato",
    },
    nb: {
      title: "Agenttilgang",
      lead: "KI-agenter som Goose eller Claude Code kan bruke Tolvos verktøy via tolvo-mcp. Tolvo spør før et program får koble til, og bekrefter fortsatt endringer selv.",
      on: "Agenttilgang på",
      off: "Agenttilgang av",
      switchOnHint: "Bryteren finner du i Tolvo under Innstillinger → Generelt → «Tilby agentverktøy», den samme som for WebMCP i nettleseren.",
      tolvoLocked: "Tolvo låst",
      tolvoUnlocked: "Tolvo låst opp",
      tolvoNotLoaded: "Tolvo ikke lastet",
      toolsOn: (n) => `${n} verktøy tilbys`,
      toolsOffHint: "Slå på Innstillinger → Generelt → «Tilby agentverktøy» i Tolvo.",
      clients: "Tilkoblet",
      noClients: "Ingen agent tilkoblet.",
      disconnect: "Koble fra",
      disconnectAll: "Koble fra alle",
      approval: { pending: "venter på godkjenning", connection: "tillatt for denne tilkoblingen", listed: "alltid tillatt", denied: "avslått" },
      interpreter: "Tolker",
      calls: (n) => `${n} kall`,
      since: (t) => `siden ${t}`,
      claims: (name) => `kaller seg «${name}»`,
      allowed: "Alltid tillatte programmer",
      allowedLead: "Bare signerte programmer, knyttet til sti og signatur. Tolkere og usignerte programmer spør ved hver tilkobling.",
      noAllowed: "Ingen ennå.",
      remove: "Fjern",
      added: (d) => `tillatt ${d}`,
      signedBy: (name) => `Signert av ${name}`,
      unsigned: "Ikke signert",
    },
    nl: {
      title: "Agenttoegang",
      lead: "AI-agents zoals Goose of Claude Code kunnen de tools van Tolvo gebruiken via tolvo-mcp. Tolvo vraagt het voordat een programma verbinding mag maken en bevestigt wijzigingen nog steeds zelf.",
      on: "Agenttoegang aan",
      off: "Agenttoegang uit",
      switchOnHint: "De schakelaar staat in Tolvo onder Instellingen → Algemeen → “Agenttools aanbieden”, dezelfde als voor WebMCP in de browser.",
      tolvoLocked: "Tolvo vergrendeld",
      tolvoUnlocked: "Tolvo ontgrendeld",
      tolvoNotLoaded: "Tolvo niet geladen",
      toolsOn: (n) => (n === 1 ? `1 tool aangeboden` : `${n} tools aangeboden`),
      toolsOffHint: "Zet in Tolvo Instellingen → Algemeen → “Agenttools aanbieden” aan.",
      clients: "Verbonden",
      noClients: "Geen agent verbonden.",
      disconnect: "Verbinding verbreken",
      disconnectAll: "Alle verbindingen verbreken",
      approval: { pending: "wacht op goedkeuring", connection: "toegestaan voor deze verbinding", listed: "altijd toegestaan", denied: "geweigerd" },
      interpreter: "Interpreter",
      calls: (n) => (n === 1 ? `1 aanroep` : `${n} aanroepen`),
      since: (t) => `sinds ${t}`,
      claims: (name) => `noemt zich “${name}”`,
      allowed: "Altijd toegestane programma's",
      allowedLead: "Alleen ondertekende programma's, gekoppeld aan pad en handtekening. Interpreters en niet-ondertekende programma's vragen het bij elke verbinding.",
      noAllowed: "Nog geen.",
      remove: "Verwijderen",
      added: (d) => `toegestaan op ${d}`,
      signedBy: (name) => `Ondertekend door ${name}`,
      unsigned: "Niet ondertekend",
    },
    pl: {
      title: "Dostęp agentów",
      lead: "Agenci AI, tacy jak Goose czy Claude Code, mogą korzystać z narzędzi Tolvo przez tolvo-mcp. Tolvo pyta, zanim program będzie mógł się połączyć, i nadal sam potwierdza zmiany.",
      on: "Dostęp agentów włączony",
      off: "Dostęp agentów wyłączony",
      switchOnHint: "Przełącznik znajdziesz w Tolvo w Ustawienia → Ogólne → „Udostępnij narzędzia dla agentów”; to ten sam co dla WebMCP w przeglądarce.",
      tolvoLocked: "Tolvo zablokowany",
      tolvoUnlocked: "Tolvo odblokowany",
      tolvoNotLoaded: "Tolvo nie jest załadowany",
      toolsOn: (n) => `Udostępnione narzędzia: ${n}`,
      toolsOffHint: "Włącz w Tolvo Ustawienia → Ogólne → „Udostępnij narzędzia dla agentów”.",
      clients: "Połączone",
      noClients: "Brak połączonych agentów.",
      disconnect: "Rozłącz",
      disconnectAll: "Rozłącz wszystkie",
      approval: { pending: "czeka na zgodę", connection: "dozwolone dla tego połączenia", listed: "zawsze dozwolone", denied: "odrzucone" },
      interpreter: "Interpreter",
      calls: (n) => `Wywołania: ${n}`,
      since: (t) => `od ${t}`,
      claims: (name) => `przedstawia się jako „${name}”`,
      allowed: "Programy zawsze dozwolone",
      allowedLead: "Tylko podpisane programy, powiązane ze ścieżką i podpisem. Interpretery i niepodpisane programy pytają przy każdym połączeniu.",
      noAllowed: "Jeszcze brak.",
      remove: "Usuń",
      added: (d) => `dodano ${d}`,
      signedBy: (name) => `Podpisane przez ${name}`,
      unsigned: "Bez podpisu",
    },
};
  const t = AgentUi.pick(TEXTS);

  const main = document.getElementById("app");
  let signature = null;
  let running = false;
  let again = false;

  function badge(kind, text) {
    return el("span", { class: kind ? `badge ${kind}` : "badge" }, kind ? el("span", { class: "dot" }) : null, text);
  }

  function header(state) {
    const tolvo = state.tolvo ?? {};
    const status = el("div", { class: "row wrap", "aria-live": "polite" });
    if (!tolvo.loaded || !tolvo.ready) {
      status.append(badge(null, t.tolvoNotLoaded));
    } else {
      status.append(tolvo.locked ? badge("warn", t.tolvoLocked) : badge("good", t.tolvoUnlocked));
      if (tolvo.switchedOn) status.append(badge("good", t.toolsOn(tolvo.tools)));
    }
    status.append(el("span", { class: "small muted" }, state.enabled ? t.switchOnHint : t.toolsOffHint));
    return el("section", { class: "card" },
      el("div", { class: "row" }, el("h1", { class: "grow" }, t.title),
        state.enabled ? badge("good", t.on) : badge("warn", t.off)),
      el("p", { class: "muted" }, t.lead),
      status);
  }

  const APPROVAL_BADGE = { pending: "warn", connection: "good", listed: "good", denied: "bad" };

  function disconnect(id) {
    invoke("agent_ui_disconnect", { id }).then(force, force);
  }

  function clientsSection(state) {
    const sessions = Array.isArray(state.sessions) ? state.sessions : [];
    const head = el("div", { class: "row" }, el("h2", { class: "grow" }, t.clients));
    if (sessions.length > 1) {
      head.append(el("button", { type: "button", class: "quiet", onclick: () => disconnect(null) }, t.disconnectAll));
    }
    const card = el("section", { class: "card clients" }, head);
    if (sessions.length === 0) {
      card.append(el("p", { class: "empty" }, t.noClients));
      return card;
    }
    for (const session of sessions) {
      const client = session.client ?? {};
      const line = [client.path ?? ""];
      if (session.clientInfo) line.push(" · ", t.claims(session.clientInfo));
      card.append(el("div", { class: "client" },
        el("div", { class: "row wrap" },
          el("b", {}, client.name ?? ""),
          badge(APPROVAL_BADGE[session.approval] ?? null, t.approval[session.approval] ?? session.approval),
          AgentUi.signerBadge(client, t),
          client.interpreter ? badge("warn", t.interpreter) : null,
          el("span", { class: "small muted" }, `${t.since(AgentUi.time(session.connectedAt))} · ${t.calls(session.calls)}`)),
        el("button", { type: "button", class: "danger", onclick: () => disconnect(session.id) }, t.disconnect),
        el("p", { class: "small muted mono path" }, line)));
    }
    return card;
  }

  function allowedSection(state) {
    const allowed = Array.isArray(state.allowed) ? state.allowed : [];
    const card = el("section", { class: "card always allowed" },
      el("h2", {}, t.allowed),
      el("p", { class: "small muted" }, t.allowedLead));
    if (allowed.length === 0) {
      card.append(el("p", { class: "empty" }, t.noAllowed));
      return card;
    }
    for (const program of allowed) {
      const remove = () => invoke("agent_ui_remove_allowed", { path: program.path }).then(force, force);
      card.append(el("div", { class: "client" },
        el("div", { class: "row wrap" },
          el("b", {}, program.name),
          badge("good", t.signedBy(program.signerName)),
          el("span", { class: "small muted" }, t.added(AgentUi.date(program.addedAt)))),
        el("button", { type: "button", class: "danger", onclick: remove }, t.remove),
        el("p", { class: "small muted mono path" }, program.path)));
    }
    return card;
  }

  const CONTROLS = new Set(["BUTTON", "INPUT", "SELECT", "TEXTAREA"]);

  function controls(node = main, found = []) {
    for (const child of node.children ?? []) {
      if (!child.tagName) continue;
      if (CONTROLS.has(child.tagName) || child.getAttribute("tabindex") !== null) found.push(child);
      controls(child, found);
    }
    return found;
  }

  const controlName = (control) => control.getAttribute("aria-label") || control.textContent;

  // A render replaces every element, so the control that had the focus gets it back in its new form: the same kind
  // and name at the same place, else the same kind and name, else the same kind at the same place. Keys keep
  // working while the state changes underneath (a call arrives, a choice re-renders the page).
  function render(state) {
    const before = controls();
    const focused = before.indexOf(document.activeElement);
    const was = focused >= 0 ? { at: focused, tag: before[focused].tagName, name: controlName(before[focused]),
                                 start: before[focused].selectionStart, end: before[focused].selectionEnd } : null;
    main.setAttribute("class", state.enabled ? "settings" : "settings off");
    main.replaceChildren(
      header(state),
      AgentConnect.section(state, force),
      clientsSection(state),
      allowedSection(state),
      AgentTraffic.section(state, force));
    if (!was) return;
    const now = controls();
    const kind = (control) => control?.tagName === was.tag;
    const same = (control) => kind(control) && controlName(control) === was.name;
    const next = same(now[was.at]) ? now[was.at] : now.find(same) ?? (kind(now[was.at]) ? now[was.at] : null);
    if (!next) return;
    next.focus();
    if (typeof was.start === "number" && typeof next.setSelectionRange === "function") {
      next.setSelectionRange(was.start, was.end);
    }
  }

  // One request at a time; a refresh asked for meanwhile runs once after it.
  async function refresh() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      let state;
      try {
        state = await invoke("agent_ui_state");
      } catch (error) {
        signature = null;
        main.replaceChildren(el("p", { class: "note" }, errorText(error)));
        return;
      }
      AgentUi.setLanguage(state.language);
      const next = JSON.stringify(state) + JSON.stringify(Object.entries(AgentConnect.messages));
      if (next === signature) return;
      signature = next;
      render(state);
    } finally {
      running = false;
      if (again) {
        again = false;
        refresh();
      }
    }
  }

  function force() {
    signature = null;
    return refresh();
  }

  document.title = t.title;
  AgentUi.onLanguage(() => {
    document.title = t.title;
    force();
  });
  refresh();
  setInterval(refresh, 1000);
})();
