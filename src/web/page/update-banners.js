// Update banners: the shell calls a page callback when a newer web build is ready, or a newer desktop build is
// downloaded or only available; the page shows one small banner with an action and "Later". Also reports the web
// application's first confirmed start to the shell.

const BANNER_TEXTS = {
  en: { webReady: (v) => "A new version of Tolvo is ready (" + v + ").", reload: "Reload",
    shellReady: (v) => "A new version of the Tolvo app is ready (" + v + ").", restart: "Restart now",
    available: (v) => "Tolvo " + v + " is available.", download: "Download", later: "Later" },
  de: { webReady: (v) => "Eine neue Tolvo-Version ist bereit (" + v + ").", reload: "Neu laden",
    shellReady: (v) => "Eine neue Version der Tolvo-App ist bereit (" + v + ").", restart: "Jetzt neu starten",
    available: (v) => "Tolvo " + v + " ist verfügbar.", download: "Herunterladen", later: "Später" },
  es: { webReady: (v) => "Hay una nueva versión de Tolvo lista (" + v + ").", reload: "Recargar",
    shellReady: (v) => "Hay una nueva versión de la app Tolvo lista (" + v + ").", restart: "Reiniciar ahora",
    available: (v) => "Tolvo " + v + " está disponible.", download: "Descargar", later: "Más tarde" },
  fr: { webReady: (v) => "Une nouvelle version de Tolvo est prête (" + v + ").", reload: "Recharger",
    shellReady: (v) => "Une nouvelle version de l'app Tolvo est prête (" + v + ").", restart: "Redémarrer maintenant",
    available: (v) => "Tolvo " + v + " est disponible.", download: "Télécharger", later: "Plus tard" },
  it: { webReady: (v) => "È pronta una nuova versione di Tolvo (" + v + ").", reload: "Ricarica",
    shellReady: (v) => "È pronta una nuova versione dell'app Tolvo (" + v + ").", restart: "Riavvia ora",
    available: (v) => "Tolvo " + v + " è disponibile.", download: "Scarica", later: "Più tardi" },
  nb: { webReady: (v) => "En ny versjon av Tolvo er klar (" + v + ").", reload: "Last inn på nytt",
    shellReady: (v) => "En ny versjon av Tolvo-appen er klar (" + v + ").", restart: "Start på nytt nå",
    available: (v) => "Tolvo " + v + " er tilgjengelig.", download: "Last ned", later: "Senere" },
  nl: { webReady: (v) => "Er is een nieuwe versie van Tolvo klaar (" + v + ").", reload: "Opnieuw laden",
    shellReady: (v) => "Er is een nieuwe versie van de Tolvo-app klaar (" + v + ").", restart: "Nu opnieuw starten",
    available: (v) => "Tolvo " + v + " is beschikbaar.", download: "Downloaden", later: "Later" },
  pl: { webReady: (v) => "Nowa wersja Tolvo jest gotowa (" + v + ").", reload: "Załaduj ponownie",
    shellReady: (v) => "Nowa wersja aplikacji Tolvo jest gotowa (" + v + ").", restart: "Uruchom ponownie teraz",
    available: (v) => "Dostępny jest Tolvo " + v + ".", download: "Pobierz", later: "Później" },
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
  defineCallback("__tolvoDesktopShellUpdateReady", (version) => {
    const v = String(version);
    showBanner((t) => t.shellReady(v), (t) => t.restart, () => {
      callShell("install_shell_update").catch((error) => {
        console.error("[tolvo-desktop] shell update failed", error);
      });
    });
  });
  defineCallback("__tolvoDesktopShellUpdateAvailable", (version) => {
    const v = String(version);
    showBanner((t) => t.available(v), (t) => t.download, () => callShell("open_shell_downloads"));
  });
}
