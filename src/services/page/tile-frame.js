// Tile-frame helper: runs in every frame of the main window and acts only in a tile iframe (a direct child of the
// top window named "tolvo-tile-" + id). It reports the frame's address and history state to the parent page and
// carries out the parent's back, forward and reload requests.
(() => {
  let tileId;
  try {
    if (window.parent !== window.top || window === window.top || !window.name.startsWith("tolvo-tile-")) return;
    tileId = window.name.slice(11);
  } catch {
    return;
  }
  const report = (kind) => {
    try {
      const nav = window.navigation;
      window.parent.postMessage({ __tolvoTileFrame: {
        tileId, kind, url: String(location.href),
        canGoBack: nav ? nav.canGoBack === true : false, canGoForward: nav ? nav.canGoForward === true : false,
      } }, "*");
    } catch {}
  };
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== window.parent || !data || typeof data !== "object" || typeof data.__tolvoTileNav !== "string") {
      return;
    }
    if (data.__tolvoTileNav === "back") history.back();
    else if (data.__tolvoTileNav === "forward") history.forward();
    else if (data.__tolvoTileNav === "reload") location.reload();
    else report("state");
  });
  const later = () => setTimeout(() => report("change"), 0);
  document.addEventListener("DOMContentLoaded", () => report("load"));
  window.addEventListener("pageshow", (event) => { if (event.persisted) report("change"); });
  window.addEventListener("popstate", later);
  window.addEventListener("hashchange", later);
  for (const name of ["pushState", "replaceState"]) {
    const wrapped = history[name];
    history[name] = function (...args) {
      const result = wrapped.apply(this, args);
      later();
      return result;
    };
  }
})();
