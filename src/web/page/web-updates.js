// DremmoNativeShell.webUpdates: what the shell serves now.

function webUpdatesMember() {
  return Object.freeze({
    info: () => callShell("web_updates_info"),
  });
}
