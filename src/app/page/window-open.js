// window.open in the application's own page. The shell never opens a window: it hands web, mail and telephone
// links to the system's programs. WebKit does not tell the shell which frame asks for a new window, so the shell
// hands on a window request only when a person clicked or typed for it; the application's page asks through
// open_external_url instead, which the IPC gate admits only from the application's own page, so its links open
// also outside a click. The answer stays what the page always got: no window.

function routeWindowOpen() {
  if (location.protocol !== "tolvo:") return;
  window.open = function open(url) {
    if (url === undefined || url === null || String(url) === "") return null;
    let href;
    try {
      href = new URL(String(url), document.baseURI).href;
    } catch (e) {
      return null;
    }
    callShell("open_external_url", { url: href }).catch(() => {});
    return null;
  };
}
