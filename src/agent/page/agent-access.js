// DremmoNativeShell.agentAccess: the page's way to the agent access window, which the shell opens or brings forward.

function agentAccessMember() {
  return Object.freeze({
    openSettings: () => callShell("agent_open_settings").then(() => undefined),
  });
}
