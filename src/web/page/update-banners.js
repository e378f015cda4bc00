// Update banners: the shell calls a page callback when a newer build is ready; the page shows one small banner
// with an action and "Later". Also reports the web application's first confirmed start to the shell.

const BANNER_TEXTS = {
  en: { webReady: (v) => "A new version of Tolvo is ready (" + v + ").", reload: "Reload", later: "Later" },
  de: { webReady: (v) => "Eine neue Tolvo-Version ist bereit (" + v + ").", reload: "Neu laden", later: "Später" },
  es: { webReady: (v) => "Hay una nueva versión de Tolvo lista (" + v + ").", reload: "Recargar", later: "Más tarde" },
  fr: { webReady: (v) => "Une nouvelle version de Tolvo est prête (" + v + ").", reload: "Recharger", later: "Plus tard" },
  it: { webReady: (v) => "È pronta una nuova versione di Tolvo (" + v + ").", reload: "Ricarica", later: "Più tardi" },
  nb: { webReady: (v) => "En ny versjon av Tolvo er klar (" + v + ").", reload: "Last inn på nytt", later: "Senere" },
  nl: { webReady: (v) => "Er is een nieuwe versie van Tolvo klaar (" + v + ").", reload: "Opnieuw laden", later: "Later" },
  pl: { webReady: (v) => "Nowa wersja Tolvo jest gotowa (" + v + ").", reload: "Załaduj ponownie", later: "Później" },
};

const BANNER_STYLE = ["position:fixed", "left:50%", "bottom:24px", "transform:translateX(-50%)",
  "z-index:2147483647", "display:flex", "gap:12px", "align-items:center", "padding:10px 14px",
  "border-radius:12px", "background:#18213a", "color:#fff",
  "font:14px/1.4 -apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif",
  "box-shadow:0 8px 24px rgba(0,0,0,.25)"].join(";");
const BUTTON_STYLE = "font:inherit;border:0;border-radius:8px;padding:6px 12px;cursor:pointer;";

let bannerRedraw = null;

function bannerButton(label, style, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = label;
  button.setAttribute("style", BUTTON_STYLE + style);
  button.addEventListener("click", onClick);
  return button;
}

function removeBanner() {
  const old = document.getElementById("tolvo-desktop-update");
  if (old) old.remove();
}

function showBanner(message, label, action) {
  bannerRedraw = () => showBanner(message, label, action);
  removeBanner();
  const texts = BANNER_TEXTS[pageLanguage()] || BANNER_TEXTS.en;
  const banner = document.createElement("div");
  banner.id = "tolvo-desktop-update";
  banner.setAttribute("role", "status");
  banner.setAttribute("style", BANNER_STYLE);
  const text = document.createElement("span");
  text.textContent = message(texts);
  banner.appendChild(text);
  banner.appendChild(bannerButton(label(texts), "background:#8fa8ff;color:#0f1424", () => {
    removeBanner();
    bannerRedraw = null;
    action();
  }));
  banner.appendChild(bannerButton(texts.later, "background:transparent;color:#fff", () => {
    removeBanner();
    bannerRedraw = null;
  }));
  document.body.appendChild(banner);
}

function defineCallback(name, callback) {
  Object.defineProperty(window, name, { value: callback, writable: false, configurable: false });
}

function installUpdateBanners() {
  onPageLanguageChange(() => {
    if (bannerRedraw && document.getElementById("tolvo-desktop-update")) bannerRedraw();
  });
  window.addEventListener("dremmodb-tolvo:boot-complete", () => {
    callShell("report_boot_complete").catch(() => {});
  }, { once: true });
  defineCallback("__tolvoDesktopUpdateReady", (version) => {
    const v = String(version);
    showBanner((t) => t.webReady(v), (t) => t.reload, () => callShell("relaunch_web"));
  });
  // The desktop-build callbacks join here with the desktop update.
}
