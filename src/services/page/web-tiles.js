// Web tiles, page side: measures the tile iframes (named "tolvo-tile-" + id) and sends the layout to the shell,
// marks the iframes that native overlays cover, takes the shell's calls on window.__tolvoDesktopWebTiles and serves
// the web application's frame-helper channel. Top window only; one instance per page load.

const tileChannel = "tolvo-frame-helper";
const tilePrefix = "tolvo-tile-";
const tileMarker = "data-tolvo-native-overlay";
const tileCapabilities = ["frame", "navigate"];
const tileActions = ["back", "forward", "reload", "state"];
const tileUrlCut = 4096;

function tileVisiblePart(frame, r) {
  let left = Math.max(r.left, 0);
  let top = Math.max(r.top, 0);
  let right = Math.min(r.right, window.innerWidth);
  let bottom = Math.min(r.bottom, window.innerHeight);
  const root = document.documentElement;
  for (let el = frame.parentElement; el && el !== root; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") return { x: left, y: top, w: 0, h: 0 };
    if (style.overflowX !== "visible" || style.overflowY !== "visible") {
      const box = el.getBoundingClientRect();
      const cl = box.left + el.clientLeft;
      const ct = box.top + el.clientTop;
      left = Math.max(left, cl);
      top = Math.max(top, ct);
      right = Math.min(right, cl + el.clientWidth);
      bottom = Math.min(bottom, ct + el.clientHeight);
    }
  }
  return { x: left, y: top, w: Math.max(0, right - left), h: Math.max(0, bottom - top) };
}

// 21 points: five offsets per axis, without the four corner combinations.
function tileOnTop(frame, c) {
  if (c.w < 4 || c.h < 4) return false;
  const offsets = (s) => [1, 0.25 * s, 0.5 * s, 0.75 * s, s - 2];
  const xs = offsets(c.w);
  const ys = offsets(c.h);
  for (let i = 0; i < 5; i++) {
    for (let j = 0; j < 5; j++) {
      if ((i === 0 || i === 4) && (j === 0 || j === 4)) continue;
      if (document.elementFromPoint(c.x + xs[i], c.y + ys[j]) !== frame) return false;
    }
  }
  return true;
}

function roundRect(r) {
  return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) };
}

function installWebTiles() {
  let overlaySet = new Set();
  const records = new Map();
  let lastLayout = "";
  let timer = null;
  let frameRequest = null;
  let burstUntil = 0;

  const tileFrames = () => Array.from(document.querySelectorAll("iframe")).filter(
    (f) => (f.getAttribute("name") || "").startsWith(tilePrefix));
  const frameOf = (id) => tileFrames().find((f) => f.getAttribute("name").slice(tilePrefix.length) === id);

  const emit = (fields) => {
    const data = Object.assign({ channel: tileChannel, dir: "ext->tolvo" }, fields);
    window.dispatchEvent(new MessageEvent("message", { data, origin: location.origin, source: window }));
  };

  const measure = () => {
    const list = [];
    for (const frame of tileFrames()) {
      const id = frame.getAttribute("name").slice(tilePrefix.length);
      const url = frame.getAttribute("src") || "";
      if (!/^https?:/i.test(url)) continue;
      if (overlaySet.has(id)) frame.setAttribute(tileMarker, "");
      else if (frame.hasAttribute(tileMarker)) frame.removeAttribute(tileMarker);
      const r = frame.getBoundingClientRect();
      const clip = roundRect(tileVisiblePart(frame, r));
      const visible = document.visibilityState === "visible" && tileOnTop(frame, clip);
      list.push({ id, url, frame: roundRect({ x: r.left, y: r.top, w: r.width, h: r.height }), clip, visible });
    }
    const text = JSON.stringify(list);
    if (text !== lastLayout) {
      lastLayout = text;
      callShell("web_tiles_layout", { tiles: list }).catch(() => {});
    }
  };

  const schedule = () => {
    if (timer !== null || frameRequest !== null) return;
    if (lastLayout === "[]" && tileFrames().length === 0) return;
    if (Date.now() < burstUntil) frameRequest = requestAnimationFrame(tick);
    else timer = setTimeout(tick, 400);
  };
  function tick() {
    timer = null;
    frameRequest = null;
    measure();
    schedule();
  }
  const burst = () => {
    burstUntil = Date.now() + 700;
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    schedule();
  };

  const knownState = (id, frame) => {
    const record = records.get(id);
    if (record && frame && record.win === frame.contentWindow && record.state) return record.state;
    return { tileId: id, url: (frame && frame.getAttribute("src")) || "", canGoBack: false, canGoForward: false };
  };

  const answer = (id, work) => {
    Promise.resolve().then(work).then(
      (result) => emit({ id, ok: true, result }),
      (error) => emit({ id, ok: false, error: error && error.message !== undefined ? error.message : String(error) }));
  };

  const onRequest = (event) => {
    const data = event.data;
    if (event.source !== window || !data || typeof data !== "object" || data.channel !== tileChannel ||
        data.dir !== "tolvo->ext") return;
    event.stopImmediatePropagation();
    const payload = data.payload && typeof data.payload === "object" ? data.payload : {};
    answer(data.id, () => {
      if (data.type === "ping") return { version: "desktop", capabilities: tileCapabilities.slice() };
      if (data.type === "allow-frames") {
        const approved = [];
        for (const u of Array.isArray(payload.urls) ? payload.urls : []) {
          let parsed;
          try { parsed = new URL(u); } catch { continue; }
          if ((parsed.protocol === "http:" || parsed.protocol === "https:") && !approved.includes(parsed.origin)) {
            approved.push(parsed.origin);
          }
        }
        burst();
        return { approved, pending: [] };
      }
      if (data.type === "frame-nav") {
        const tileId = typeof payload.tileId === "string" ? payload.tileId : "";
        const action = String(payload.action);
        if (!tileId || !tileActions.includes(action)) throw new Error("Invalid frame navigation request.");
        if (overlaySet.has(tileId)) {
          return callShell("web_tile_nav", { tileId, action }).catch((e) => {
            throw new Error(typeof e === "string" ? e : e && e.message !== undefined ? e.message : String(e));
          });
        }
        const frame = frameOf(tileId);
        if (!frame || !frame.contentWindow) throw new Error("Tile frame not found.");
        frame.contentWindow.postMessage({ __tolvoTileNav: action }, "*");
        return knownState(tileId, frame);
      }
      throw new Error("Unknown request " + data.type + ".");
    });
  };

  const onFrameReport = (event) => {
    const report = event.data && typeof event.data === "object" ? event.data.__tolvoTileFrame : undefined;
    if (!report || typeof report !== "object" || typeof report.tileId !== "string") return;
    const frame = frameOf(report.tileId);
    if (!frame || event.source !== frame.contentWindow || overlaySet.has(report.tileId)) return;
    let record = records.get(report.tileId);
    if (!record || record.win !== event.source) {
      record = { win: event.source, loads: 0, state: null };
      records.set(report.tileId, record);
    }
    if (report.kind === "load") record.loads += 1;
    record.state = {
      tileId: report.tileId,
      url: String(report.url).slice(0, tileUrlCut),
      canGoBack: report.canGoBack === true || record.loads > 1,
      canGoForward: report.canGoForward === true,
    };
    emit({ type: "frame-state", state: record.state });
  };

  const style = document.createElement("style");
  style.textContent = "iframe[" + tileMarker + "] { opacity: 0 !important; }";
  whenDocumentElement((html) => {
    html.setAttribute("data-tolvo-frame-helper", "desktop");
    (document.head || html).appendChild(style);
  });
  window.addEventListener("message", onRequest, true);
  window.addEventListener("message", onFrameReport);
  document.addEventListener("DOMContentLoaded", () => {
    emit({ type: "hello", version: "desktop", capabilities: tileCapabilities.slice() });
  });

  window.__tolvoDesktopWebTiles = Object.freeze({
    overlays(ids) {
      overlaySet = new Set(Array.isArray(ids) ? ids.filter((id) => typeof id === "string") : []);
      burst();
    },
    state(s) {
      if (s && typeof s === "object" && typeof s.tileId === "string") emit({ type: "frame-state", state: s });
    },
  });

  for (const type of ["scroll", "wheel", "pointerdown", "pointerup", "keydown", "resize", "transitionrun",
                      "animationstart", "visibilitychange"]) {
    window.addEventListener(type, burst, { capture: true, passive: true });
  }
  whenDocumentElement((html) => {
    new MutationObserver(burst).observe(html, {
      childList: true, subtree: true, attributes: true, attributeFilter: ["class", "style", "src", "hidden", "open"],
    });
    lastLayout = "[]";
    callShell("web_tiles_layout", { tiles: [] }).catch(() => {});
    burst();
  });
}
