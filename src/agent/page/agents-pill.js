// Agents pill: a small floating bar that shows which approved agent clients are connected, with buttons to open
// the agent access window and to disconnect all agents. The shell pushes the list with
// window.__tolvoDesktopAgentClients(list); the pill asks for it once the document has loaded. Client names are
// put in as text only. The pill is built once, on the first non-empty list, and only re-rendered after that; its
// corner, distances and collapsed state are kept in local storage under "tolvo-desktop-agent-banner".
//
// The dot's pulse moves in steps, four changes a cycle: the pill shows for as long as an agent is connected, and
// every change makes WebKit paint and composite the whole page again (with the pill's backdrop blur), which in
// software rendering costs tens of milliseconds of processor time. A smooth pulse asked for that at the display's
// frame rate, and the page and the shell then competed with every agent call for the processor.

const PILL_TEXTS = {
  en: { one: "{name} is connected to Tolvo", many: "{count} agents are connected to Tolvo", disconnect: "Disconnect",
        settings: "Agent access \u2026", names: "Connected: {list}", move: "Move bar",
        moveHint: "Click to send the bar to the next corner, arrow keys move it, Home resets it.",
        collapse: "Collapse bar", expand: "Expand bar: {status}", "bottom-left": "Bar bottom left",
        "bottom-right": "Bar bottom right", "top-right": "Bar top right", "top-left": "Bar top left" },
  de: { one: "{name} ist mit Tolvo verbunden", many: "{count} Agenten sind mit Tolvo verbunden", disconnect: "Trennen",
        settings: "Agent-Zugriff \u2026", names: "Verbunden: {list}", move: "Leiste verschieben",
        moveHint: "Klicken setzt die Leiste in die nächste Ecke, Pfeiltasten verschieben sie, Pos1 setzt sie zurück.",
        collapse: "Leiste einklappen", expand: "Leiste aufklappen: {status}", "bottom-left": "Leiste unten links",
        "bottom-right": "Leiste unten rechts", "top-right": "Leiste oben rechts", "top-left": "Leiste oben links" },
  es: { one: "{name} está conectado a Tolvo", many: "{count} agentes están conectados a Tolvo",
        disconnect: "Desconectar", settings: "Acceso de agentes \u2026", names: "Conectados: {list}",
        move: "Mover barra",
        moveHint: "Haz clic para llevar la barra a la siguiente esquina; las flechas la mueven e Inicio la restablece.",
        collapse: "Contraer barra", expand: "Expandir barra: {status}", "bottom-left": "Barra abajo a la izquierda",
        "bottom-right": "Barra abajo a la derecha", "top-right": "Barra arriba a la derecha",
        "top-left": "Barra arriba a la izquierda" },
  fr: { one: "{name} est connecté à Tolvo", many: "{count} agents sont connectés à Tolvo", disconnect: "Déconnecter",
        settings: "Accès des agents \u2026", names: "Connectés\u00a0: {list}", move: "Déplacer la barre",
        moveHint: "Cliquez pour placer la barre dans le coin suivant, les flèches la déplacent, Début la réinitialise.",
        collapse: "Réduire la barre", expand: "Développer la barre\u00a0: {status}",
        "bottom-left": "Barre en bas à gauche", "bottom-right": "Barre en bas à droite",
        "top-right": "Barre en haut à droite", "top-left": "Barre en haut à gauche" },
  it: { one: "{name} è connesso a Tolvo", many: "{count} agenti sono connessi a Tolvo", disconnect: "Disconnetti",
        settings: "Accesso agenti \u2026", names: "Connessi: {list}", move: "Sposta barra",
        moveHint: "Fai clic per portare la barra nell'angolo successivo, i tasti freccia la spostano, Home la riporta "
          + "alla posizione iniziale.",
        collapse: "Comprimi barra", expand: "Espandi barra: {status}", "bottom-left": "Barra in basso a sinistra",
        "bottom-right": "Barra in basso a destra", "top-right": "Barra in alto a destra",
        "top-left": "Barra in alto a sinistra" },
  nb: { one: "{name} er koblet til Tolvo", many: "{count} agenter er koblet til Tolvo", disconnect: "Koble fra",
        settings: "Agenttilgang \u2026", names: "Tilkoblet: {list}", move: "Flytt feltet",
        moveHint: "Klikk for å flytte feltet til neste hjørne, piltastene flytter det, Home tilbakestiller det.",
        collapse: "Fold sammen feltet", expand: "Utvid feltet: {status}", "bottom-left": "Feltet nede til venstre",
        "bottom-right": "Feltet nede til høyre", "top-right": "Feltet oppe til høyre",
        "top-left": "Feltet oppe til venstre" },
  nl: { one: "{name} is verbonden met Tolvo", many: "{count} agents zijn verbonden met Tolvo",
        disconnect: "Verbinding verbreken", settings: "Agenttoegang \u2026", names: "Verbonden: {list}",
        move: "Balk verplaatsen",
        moveHint: "Klik om de balk naar de volgende hoek te zetten, met de pijltjestoetsen verplaats je hem, Home zet "
          + "hem terug.",
        collapse: "Balk inklappen", expand: "Balk uitklappen: {status}", "bottom-left": "Balk linksonder",
        "bottom-right": "Balk rechtsonder", "top-right": "Balk rechtsboven", "top-left": "Balk linksboven" },
  pl: { one: "Połączono z Tolvo: {name}", many: "Agenci połączeni z Tolvo: {count}", disconnect: "Rozłącz",
        settings: "Dostęp agentów \u2026", names: "Połączeni: {list}", move: "Przesuń pasek",
        moveHint: "Kliknij, aby przenieść pasek do następnego rogu; klawisze strzałek go przesuwają, Home przywraca "
          + "go na miejsce.",
        collapse: "Zwiń pasek", expand: "Rozwiń pasek: {status}", "bottom-left": "Pasek w lewym dolnym rogu",
        "bottom-right": "Pasek w prawym dolnym rogu", "top-right": "Pasek w prawym górnym rogu",
        "top-left": "Pasek w lewym górnym rogu" },
};

const PILL_STORAGE_KEY = "tolvo-desktop-agent-banner";
const PILL_CORNERS = ["bottom-left", "bottom-right", "top-right", "top-left"];
const PILL_STYLE = `
#tolvo-desktop-agents{position:fixed;z-index:2147483646;display:flex;align-items:center;gap:8px;
  padding:4px 6px 4px 4px;border-radius:999px;background:rgba(24,33,58,.94);color:#fff;
  font:13px/1.3 system-ui,-apple-system,"Segoe UI",sans-serif;box-shadow:0 6px 20px rgba(0,0,0,.25);
  backdrop-filter:blur(8px);-webkit-backdrop-filter:blur(8px);max-width:calc(100vw - 32px);user-select:none;
  -webkit-user-select:none;touch-action:none}
#tolvo-desktop-agents.dragging{box-shadow:0 10px 32px rgba(0,0,0,.4)}
#tolvo-desktop-agents .status{display:flex;align-items:center;gap:8px;min-width:0}
#tolvo-desktop-agents .dot{width:8px;height:8px;border-radius:50%;background:#4ade80;flex:none;
  animation:tolvo-agent-pulse 2s steps(2) infinite}
@keyframes tolvo-agent-pulse{0%,100%{opacity:1}50%{opacity:.4}}
@media (prefers-reduced-motion:reduce){#tolvo-desktop-agents .dot{animation:none}}
#tolvo-desktop-agents .label{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#tolvo-desktop-agents .details{display:flex;gap:6px}
#tolvo-desktop-agents button{font:inherit;border:0;border-radius:999px;padding:4px 10px;cursor:pointer;
  background:rgba(255,255,255,.14);color:#fff}
#tolvo-desktop-agents button.primary{background:#8fa8ff;color:#0f1424}
#tolvo-desktop-agents button.icon{width:28px;height:28px;padding:0;display:flex;align-items:center;
  justify-content:center;background:transparent}
#tolvo-desktop-agents button.grip{cursor:grab}
#tolvo-desktop-agents button:focus-visible{outline:2px solid #8fa8ff;outline-offset:2px}
#tolvo-desktop-agents .toggle svg{transition:transform .15s}
#tolvo-desktop-agents.collapsed .toggle svg{transform:rotate(180deg)}
#tolvo-desktop-agents.collapsed .details{display:none}
#tolvo-desktop-agents.collapsed .label,#tolvo-desktop-agents .sr-only{position:absolute;width:1px;height:1px;
  overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
@media (forced-colors:active){#tolvo-desktop-agents{border:1px solid CanvasText}
  #tolvo-desktop-agents .dot{background:Highlight}}`;
const GRIP_SVG = '<svg width="12" height="16" viewBox="0 0 12 16" aria-hidden="true" fill="currentColor">'
  + '<circle cx="3" cy="3" r="1.5"/><circle cx="9" cy="3" r="1.5"/><circle cx="3" cy="8" r="1.5"/>'
  + '<circle cx="9" cy="8" r="1.5"/><circle cx="3" cy="13" r="1.5"/><circle cx="9" cy="13" r="1.5"/></svg>';
const CHEVRON_SVG = '<svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" fill="none" '
  + 'stroke="currentColor" stroke-width="2"><path d="M9 3 5 7l4 4"/></svg>';

function defaultPlacement() {
  return { right: false, top: false, x: 16, y: 16 };
}

function readPillState() {
  try {
    const stored = JSON.parse(localStorage.getItem(PILL_STORAGE_KEY));
    const p = stored && stored.placement;
    const valid = p && typeof p.right === "boolean" && typeof p.top === "boolean" && Number.isFinite(p.x)
      && Number.isFinite(p.y);
    return { placement: valid ? { right: p.right, top: p.top, x: p.x, y: p.y } : defaultPlacement(),
             collapsed: !!stored && stored.collapsed === true };
  } catch (e) {
    return { placement: defaultPlacement(), collapsed: false };
  }
}

function installAgentsPill() {
  let clients = [];
  let knownIds = new Set();
  let pill;
  let parts;
  let statusText = "";
  let drag;
  let swallowClick = false;
  const state = readPillState();

  const texts = () => PILL_TEXTS[pageLanguage()] || PILL_TEXTS.en;
  const fill = (text, key, value) => text.replace("{" + key + "}", value);

  function store() {
    try {
      localStorage.setItem(PILL_STORAGE_KEY, JSON.stringify({ placement: state.placement, collapsed: state.collapsed }));
    } catch (e) {
      // storage may be unavailable; the pill keeps its state for this page
    }
  }

  function announce(text) {
    parts.announcer.textContent = "";
    setTimeout(() => { parts.announcer.textContent = text; }, 50);
  }

  function applyPlacement() {
    const p = state.placement;
    const maxX = Math.max(0, window.innerWidth - pill.offsetWidth);
    const maxY = Math.max(0, window.innerHeight - pill.offsetHeight);
    const x = Math.min(Math.max(0, p.x), maxX);
    const y = Math.min(Math.max(0, p.y), maxY);
    pill.style[p.right ? "right" : "left"] = x + "px";
    pill.style[p.right ? "left" : "right"] = "";
    pill.style[p.top ? "top" : "bottom"] = y + "px";
    pill.style[p.top ? "bottom" : "top"] = "";
  }

  function applyCollapsed() {
    const t = texts();
    pill.classList.toggle("collapsed", state.collapsed);
    parts.toggle.setAttribute("aria-expanded", String(!state.collapsed));
    const label = state.collapsed ? fill(t.expand, "status", statusText) : t.collapse;
    parts.toggle.setAttribute("aria-label", label);
    parts.toggle.title = label;
  }

  function cornerOf(p) {
    return (p.top ? "top-" : "bottom-") + (p.right ? "right" : "left");
  }

  function placeAt(left, top) {
    const width = pill.offsetWidth;
    const height = pill.offsetHeight;
    left = Math.min(Math.max(0, left), Math.max(0, window.innerWidth - width));
    top = Math.min(Math.max(0, top), Math.max(0, window.innerHeight - height));
    const right = left + width / 2 > window.innerWidth / 2;
    const upper = top + height / 2 < window.innerHeight / 2;
    state.placement = { right, top: upper, x: right ? window.innerWidth - left - width : left,
                        y: upper ? top : window.innerHeight - top - height };
    applyPlacement();
  }

  function labelStatics() {
    const t = texts();
    parts.grip.setAttribute("aria-label", t.move);
    parts.grip.title = t.moveHint;
    parts.hint.textContent = t.moveHint;
    parts.settings.textContent = t.settings;
    parts.disconnect.textContent = t.disconnect;
  }

  function button(className, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    if (className) b.className = className;
    if (onClick) b.addEventListener("click", onClick);
    return b;
  }

  function build() {
    if (!document.getElementById("tolvo-desktop-agents-style")) {
      const style = document.createElement("style");
      style.id = "tolvo-desktop-agents-style";
      style.textContent = PILL_STYLE;
      (document.head || document.documentElement).appendChild(style);
    }
    pill = document.createElement("div");
    pill.id = "tolvo-desktop-agents";
    parts = {};
    parts.grip = button("icon grip");
    parts.grip.innerHTML = GRIP_SVG;
    parts.grip.setAttribute("aria-describedby", "tolvo-desktop-agents-move-hint");
    parts.hint = document.createElement("span");
    parts.hint.className = "sr-only";
    parts.hint.id = "tolvo-desktop-agents-move-hint";
    const status = document.createElement("span");
    status.setAttribute("role", "status");
    status.className = "status";
    const dot = document.createElement("span");
    dot.className = "dot";
    dot.setAttribute("aria-hidden", "true");
    parts.label = document.createElement("span");
    parts.label.className = "label";
    status.append(dot, parts.label);
    const details = document.createElement("span");
    details.className = "details";
    details.id = "tolvo-desktop-agents-details";
    parts.settings = button("", () => callShell("agent_open_settings").catch(() => {}));
    parts.disconnect = button("primary", () => callShell("agent_disconnect_all").catch(() => {}));
    details.append(parts.settings, parts.disconnect);
    parts.toggle = button("icon toggle", () => {
      state.collapsed = !state.collapsed;
      store();
      applyCollapsed();
    });
    parts.toggle.innerHTML = CHEVRON_SVG;
    parts.toggle.setAttribute("aria-controls", details.id);
    parts.announcer = document.createElement("span");
    parts.announcer.className = "sr-only";
    parts.announcer.setAttribute("aria-live", "polite");
    pill.append(parts.grip, parts.hint, status, details, parts.toggle, parts.announcer);
    labelStatics();

    parts.grip.addEventListener("click", (event) => {
      if (swallowClick) {
        swallowClick = false;
        event.preventDefault();
        return;
      }
      const next = PILL_CORNERS[(PILL_CORNERS.indexOf(cornerOf(state.placement)) + 1) % PILL_CORNERS.length];
      state.placement = { right: next.endsWith("right"), top: next.startsWith("top"), x: 16, y: 16 };
      applyPlacement();
      store();
      announce(texts()[next]);
    });
    parts.grip.addEventListener("keydown", (event) => {
      const step = event.shiftKey ? 50 : 10;
      const rect = pill.getBoundingClientRect();
      const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
      if (event.key === "Escape" && drag && drag.started) {
        endDrag(false);
      } else if (moves[event.key]) {
        placeAt(rect.left + moves[event.key][0], rect.top + moves[event.key][1]);
        store();
      } else if (event.key === "Home") {
        state.placement = defaultPlacement();
        applyPlacement();
        store();
        announce(texts()["bottom-left"]);
      } else {
        return;
      }
      event.preventDefault();
    });
    pill.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      const target = event.target.closest && event.target.closest("button");
      if (target && target !== parts.grip) return;
      const rect = pill.getBoundingClientRect();
      drag = { pointer: event.pointerId, startX: event.clientX, startY: event.clientY,
               dx: event.clientX - rect.left, dy: event.clientY - rect.top,
               before: { ...state.placement }, started: false };
    });
    pill.addEventListener("pointermove", (event) => {
      if (!drag || event.pointerId !== drag.pointer) return;
      if (!drag.started) {
        if (event.buttons === 0) {
          drag = undefined;
          return;
        }
        if (Math.hypot(event.clientX - drag.startX, event.clientY - drag.startY) < 4) return;
        drag.started = true;
        pill.setPointerCapture(event.pointerId);
        pill.classList.add("dragging");
      }
      placeAt(event.clientX - drag.dx, event.clientY - drag.dy);
    });
    const finish = (event) => {
      if (drag && event.pointerId === drag.pointer) endDrag(true);
    };
    pill.addEventListener("pointerup", finish);
    pill.addEventListener("lostpointercapture", finish);
    pill.addEventListener("pointercancel", (event) => {
      if (drag && event.pointerId === drag.pointer) endDrag(false);
    });
    window.addEventListener("resize", () => applyPlacement());
  }

  function endDrag(keep) {
    const started = drag && drag.started;
    if (started) {
      pill.classList.remove("dragging");
      if (keep) {
        store();
        swallowClick = true;
        setTimeout(() => { swallowClick = false; }, 0);
      } else {
        state.placement = drag.before;
        applyPlacement();
      }
    }
    drag = undefined;
  }

  function render() {
    if (!pill && clients.length === 0) return;
    if (!pill) build();
    if (clients.length === 0) {
      pill.remove();
      knownIds = new Set();
      return;
    }
    const ids = new Set(clients.map((c) => c.id));
    if (state.collapsed && [...ids].some((id) => !knownIds.has(id))) {
      state.collapsed = false;
      store();
    }
    knownIds = ids;
    const t = texts();
    statusText = clients.length === 1 ? fill(t.one, "name", String(clients[0].name))
      : fill(t.many, "count", String(clients.length));
    if (parts.label.textContent !== statusText) parts.label.textContent = statusText;
    parts.label.title = fill(t.names, "list", clients.map((c) => String(c.name)).join(", "));
    applyCollapsed();
    if (!pill.isConnected) document.body.appendChild(pill);
    applyPlacement();
  }

  Object.defineProperty(window, "__tolvoDesktopAgentClients", {
    value: (list) => {
      clients = Array.isArray(list) ? list : [];
      if (document.body) render();
    },
    writable: false, configurable: false,
  });
  document.addEventListener("DOMContentLoaded", () => {
    render();
    callShell("agent_banner_ready").catch(() => {});
  });
  onPageLanguageChange(() => {
    if (!pill) return;
    labelStatics();
    render();
  });
}
