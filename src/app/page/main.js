// Main sequence: runs once per document, in the top window only, and only where the shell's IPC object exists.

function installBridge() {
  if (window.top !== window || "DremmoNativeShell" in window || !shellIpc()) return;
  forwardConsole();
  watchHtmlLanguage((language) => {
    callShell("ui_language", { language }).catch(() => {});
  });
  disableServiceWorkers();
  routeWindowOpen();
  installFetchPatch();
  installUpdateBanners();
  installAgentTools();
  installAgentsPill();
  installWebTiles();
  // A new page first ends whatever store transaction an earlier page left open.
  const shell = buildShellObject(installStoreTransport());
  Object.defineProperty(window, "DremmoNativeShell", { value: shell, writable: false, configurable: false,
                                                         enumerable: true });
  whenDocumentElement((html) => html.classList.add("dremmo-native-shell"));
  bootCheck();
}

installBridge();
