// The fetch patch: the page's cross-origin requests that the web view refuses are made by the shell instead.
//
// A cross-origin http(s) request in "cors" mode first goes the normal way. Only when that fails with a TypeError
// (which is how a CORS refusal shows) is it repeated through net_fetch, and only when it is a GET, a HEAD or a
// request that needs a pre-flight: a CORS-simple POST may already have reached the server. After one success every
// later request to that origin goes to the shell at once. Failures on the retry surface as the first failure, so
// the page sees what it would see without the patch; an event-stream body is pulled with net_read, and an abort
// becomes net_cancel.

const nullBodyStatuses = new Set([101, 103, 204, 205, 304]);
const corsSafeHeaders = new Set(["accept", "accept-language", "content-language", "content-type", "range"]);
const corsSafeTypes = new Set(["application/x-www-form-urlencoded", "multipart/form-data", "text/plain"]);
let fetchCounter = 0;

function abortReason(signal) {
  return signal.reason !== undefined ? signal.reason : new DOMException("The operation was aborted.", "AbortError");
}

function loadFailed(error) {
  return new TypeError("Load failed (" + (error instanceof Error ? error.message : String(error)) + ")");
}

function isCorsSimple(request) {
  if (!["GET", "HEAD", "POST"].includes(request.method)) return false;
  for (const [name, value] of request.headers) {
    if (!corsSafeHeaders.has(name)) return false;
    if (name === "content-type" && !corsSafeTypes.has(value.split(";")[0].trim().toLowerCase())) return false;
  }
  return true;
}

async function fetchThroughShell(request) {
  const signal = request.signal;
  if (signal.aborted) throw abortReason(signal);
  const id = Date.now().toString(36) + "-" + (fetchCounter++).toString(36);
  const parts = request.method === "GET" || request.method === "HEAD" ? []
    : [new Uint8Array(await request.arrayBuffer())];
  const cancel = () => { callShell("net_cancel", { id }).catch(() => {}); };
  signal.addEventListener("abort", cancel, { once: true });
  const settled = () => signal.removeEventListener("abort", cancel);

  let reply;
  try {
    reply = await callFrame("net_fetch", {
      id, url: request.url, method: request.method, headers: [...request.headers], redirect: request.redirect,
    }, parts);
  } catch (error) {
    settled();
    throw signal.aborted ? abortReason(signal) : loadFailed(error);
  }
  if (signal.aborted) throw abortReason(signal);

  const { header } = reply;
  let body = null;
  if (header.streaming) {
    body = new ReadableStream({
      async pull(controller) {
        let bytes;
        try {
          bytes = replyBytes(await shellIpc().invoke("net_read", { id }));
        } catch (error) {
          settled();
          controller.error(signal.aborted ? abortReason(signal) : loadFailed(error));
          return;
        }
        if (bytes.length === 0) {
          settled();
          controller.close();
        } else {
          controller.enqueue(bytes);
        }
      },
      cancel() {
        settled();
        cancel();
      },
    });
  } else {
    settled();
    if (!nullBodyStatuses.has(header.status) && request.method !== "HEAD") body = reply.bytes;
  }
  return new Response(body, { status: header.status, statusText: header.statusText, headers: header.headers });
}

function installFetchPatch() {
  const previous = window.fetch.bind(window);
  const knownOrigins = new Set();
  const pageOrigin = location.origin;

  window.fetch = function fetch(input, init) {
    let url;
    try {
      url = new URL(input instanceof Request ? input.url : String(input), location.href);
    } catch {
      return previous(input, init);
    }
    const mode = (init && init.mode) || (input instanceof Request ? input.mode : undefined) || "cors";
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.origin === pageOrigin || mode !== "cors") {
      return previous(input, init);
    }
    if (knownOrigins.has(url.origin)) {
      try {
        return fetchThroughShell(new Request(input, init));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    // A Request's body can be read once: the retry needs a copy of its own.
    const kept = input instanceof Request ? input.clone() : input;
    return previous(input, init).catch(async (first) => {
      if (!(first instanceof TypeError)) throw first;
      let request;
      try {
        request = new Request(kept, init);
      } catch {
        throw first;
      }
      if (request.signal.aborted) throw first;
      if (isCorsSimple(request) && request.method !== "GET" && request.method !== "HEAD") throw first;
      let response;
      try {
        response = await fetchThroughShell(request);
      } catch {
        throw first;
      }
      if (!knownOrigins.has(url.origin)) {
        knownOrigins.add(url.origin);
        callShell("shell_log", {
          level: "info",
          message: "requests to " + url.origin + " go through the shell (no CORS for " + pageOrigin + ")",
        }).catch(() => {});
      }
      return response;
    });
  };
}
