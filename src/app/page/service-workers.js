// Service workers are not wanted inside the desktop program: registration is refused, old registrations and
// their caches are removed, and a page that was controlled by one is reloaded once per session.

function disableServiceWorkers() {
  const container = navigator.serviceWorker;
  if (!container) return;
  try {
    Object.defineProperty(Object.getPrototypeOf(container), "register", {
      configurable: true,
      value: () => Promise.reject(new DOMException("Service workers are disabled in the Tolvo desktop app.",
                                                   "NotSupportedError")),
    });
  } catch (e) {}
  const controlled = !!container.controller;
  (async () => {
    let registrations = [];
    try {
      registrations = await container.getRegistrations();
    } catch (e) {}
    if (!registrations.length) return;
    for (const registration of registrations) {
      try {
        await registration.unregister();
      } catch (e) {}
    }
    if (window.caches) {
      let names = [];
      try {
        names = await caches.keys();
      } catch (e) {}
      for (const name of names) {
        if (name.startsWith("dremmodb-tolvo-hosted-app-bundles")) continue;
        try {
          await caches.delete(name);
        } catch (e) {}
      }
    }
    console.warn("[tolvo-desktop] removed " + registrations.length + " service worker registration(s)");
    let cleanedBefore = false;
    try {
      cleanedBefore = sessionStorage.getItem("tolvo-desktop-sw-cleanup") === "1";
      sessionStorage.setItem("tolvo-desktop-sw-cleanup", "1");
    } catch (e) {}
    if (controlled && !cleanedBefore) location.reload();
  })();
}
