// DremmoNativeShell.oauth: sign-in in the system browser. `prepare` gives the sign-in's id and its redirect URI,
// `authorize` opens the provider's URL and resolves with the redirect the browser brought back to the shell,
// `post` sends the token requests that follow. PKCE and `state` are the page's own; the shell carries them byte for
// byte. Only `authorize` maps a refusal: "cancelled" (the page's cancel or the shell's time limit) becomes an Error
// with the code "Cancelled", any other text a plain Error of it.

function oauthMember() {
  const message = (failure) => (failure instanceof Error ? failure.message : String(failure));
  return Object.freeze({
    redirectUri: "http://localhost",
    prepare: () => callShell("oauth_prepare"),
    authorize: (id, url) => callShell("oauth_authorize", { id: String(id), url: String(url) }).catch((failure) => {
      const text = message(failure);
      if (text === "cancelled") {
        const error = new Error("The sign-in was cancelled.");
        error.code = "Cancelled";
        throw error;
      }
      throw new Error(text);
    }),
    cancel: (id) => callShell("oauth_cancel", { id: String(id) }).then(() => undefined),
    post: (url, form) => callShell("oauth_post", { url: String(url), form: String(form) }),
  });
}
