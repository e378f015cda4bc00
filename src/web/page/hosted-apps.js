// DremmoNativeShell.hostedApps: where hosted applications live, by the page's location, and the serve callback
// the shell calls for each of their requests. The shell hands over an id and the URL; the web application's
// __tolvoNativeHostedServe(url) gives { status, headers, body (base64) }, and the answer goes back as one
// hosted_respond frame. Whatever goes wrong ends as an answer too, so a hosted request never waits for the shell's
// time-out while this page lives.

const hostedLooks = 150;
const hostedLookInterval = 100;
const hostedTextType = { "content-type": "text/plain; charset=utf-8" };

function hostedAppsLocation() {
  if (location.protocol === "tolvo:") {
    if (window.__tolvoDesktopHostSuffixTest === true) return { scheme: "tolvoapp", hostSuffix: ".tolvoapp.localhost" };
    return { scheme: "tolvoapp", relayOrigin: "tolvoapp://tolvo-relay" };
  }
  if (location.protocol === "http:" && location.hostname === "tolvo.localhost") {
    return { scheme: "http", hostSuffix: ".tolvoapp.localhost", relayOrigin: "http://tolvo-relay.tolvoapp.localhost" };
  }
  return undefined;
}

function sendHostedAnswer(id, status, headers, body) {
  return callFrame("hosted_respond", { id, status, headers }, [body]);
}

async function serveHosted(id, url) {
  try {
    // The first look is made at once, so requests reach the web application in the order the shell numbered them.
    let serve;
    for (let look = 1; typeof (serve = window.__tolvoNativeHostedServe) !== "function"; look++) {
      if (look === hostedLooks) {
        await sendHostedAnswer(id, 503, hostedTextType, textEncoder.encode("Tolvo is not ready."));
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, hostedLookInterval));
    }
    const result = await serve(url);
    await sendHostedAnswer(id, result.status || 500, result.headers || {},
                           result.body ? base64ToBytes(result.body) : new Uint8Array(0));
  } catch (error) {
    console.error("[tolvo-desktop] hosted app request failed", url, error);
    sendHostedAnswer(id, 500, hostedTextType, textEncoder.encode(String(error))).catch(() => {});
  }
}

// The member, or undefined on pages that have none; making it also defines the serve callback.
function hostedAppsMember() {
  const member = hostedAppsLocation();
  if (!member) return undefined;
  Object.defineProperty(window, "__tolvoDesktopServeHosted", {
    value: (id, url) => { serveHosted(id, url); },
    writable: false, configurable: false, enumerable: false,
  });
  return member;
}
