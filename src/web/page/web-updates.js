// DremmoNativeShell.webUpdates: what the shell serves now, and a check for newer desktop and web builds, whose
// answer goes to the web application as the shell gave it.

function webUpdatesMember() {
  return Object.freeze({
    info: () => callShell("web_updates_info"),
    check: () => callShell("web_updates_check"),
  });
}
