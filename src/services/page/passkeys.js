// DremmoNativeShell.passkeys: passkeys with the PRF extension, present only when the shell put the relying party in
// window.__tolvoDesktopPasskeyRpId. Requests go to the shell as the web application built them (byte fields in
// standard base64) and wait as long as the user takes. A refusal object {code, message} becomes an Error of its
// message (its code when there is none) that carries the code; an Error stays as it is; any other refusal (the
// gate's plain "not allowed") becomes an Error of its text, without a code.

function passkeyError(failure) {
  if (failure instanceof Error) return failure;
  if (failure !== null && typeof failure === "object" && "code" in failure) {
    const error = new Error(failure.message ?? failure.code);
    error.code = failure.code;
    return error;
  }
  return new Error(String(failure));
}

function passkeysMember() {
  const rpId = window.__tolvoDesktopPasskeyRpId;
  if (!rpId) return undefined;
  const ceremony = (command) => (request) => callShell(command, { request }).catch((failure) => {
    throw passkeyError(failure);
  });
  return Object.freeze({ rpId, create: ceremony("passkey_create"), get: ceremony("passkey_get") });
}
