// The published object DremmoNativeShell: fixed values first, then one member per group of shell commands.
// A member joins here together with the commands behind it.

function buildShellObject() {
  const shell = {
    version: "2",
    platform: "quarn",
    shellVersion: 8,
  };
  shell.openExternalUrl = (url) => callShell("open_external_url", { url }).then(() => undefined);
  shell.webUpdates = Object.freeze({
    info: () => callShell("web_updates_info"),
  });
  return shell;
}
