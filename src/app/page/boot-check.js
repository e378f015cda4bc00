// Start-up self-test: can the page's WebCrypto sign and verify with Ed25519? The result goes to the shell's log.

async function bootCheck() {
  const result = { userAgent: navigator.userAgent, origin: location.origin, secureContext: window.isSecureContext };
  try {
    const pair = await crypto.subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"]);
    const data = textEncoder.encode("tolvo-desktop");
    const signature = await crypto.subtle.sign({ name: "Ed25519" }, pair.privateKey, data);
    const verified = await crypto.subtle.verify({ name: "Ed25519" }, pair.publicKey, signature, data);
    const raw = await crypto.subtle.exportKey("raw", pair.publicKey);
    result.ed25519 = { supported: true, signatureBytes: signature.byteLength, verified,
                       rawPublicKeyBytes: raw.byteLength };
  } catch (e) {
    result.ed25519 = { supported: false, error: describeValue(e) };
  }
  result.indexedDB = typeof indexedDB !== "undefined";
  result.serviceWorker = "serviceWorker" in navigator;
  window.__tolvoDesktopBootCheck = result;
  callShell("report_boot_check", { result }).catch(() => {});
}
