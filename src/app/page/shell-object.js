// The published object DremmoNativeShell: fixed values first, then one member per group of shell commands. Each
// feature's member is built by its own page piece (store/page/, web/page/, services/page/), joined into the bridge
// script before this one.

function buildShellObject({ storeTransport, storeAdmin }) {
  const shell = {
    version: "2",
    platform: "quarn",
    shellVersion: 8,
  };
  shell.storeTransport = storeTransport;
  shell.storeAdmin = storeAdmin;
  shell.appFiles = appFilesMember();
  shell.agentAccess = agentAccessMember();
  shell.exchangeFolder = exchangeFolderMember();
  shell.netSockets = netSocketsMember();
  shell.zelk = zelkMember();
  shell.oauth = oauthMember();
  shell.openExternalUrl = (url) => callShell("open_external_url", { url }).then(() => undefined);
  shell.webUpdates = webUpdatesMember();
  shell.captureView = captureViewMember();
  shell.printPdf = (name, base64) => callShell("print_pdf", { name, base64 });
  const passkeys = passkeysMember();
  if (passkeys) shell.passkeys = passkeys;
  const hostedApps = hostedAppsMember();
  if (hostedApps) shell.hostedApps = hostedApps;
  return shell;
}
