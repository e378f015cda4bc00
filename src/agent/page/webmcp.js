// WebMCP hook: collects the tools the web application registers with navigator.modelContext (or
// document.modelContext), reports them and the application's agent switch to the shell, and runs the tool calls
// the shell relays with window.__tolvoDesktopAgent.call(request). One page id per page load names this page to
// the shell; calls for another page id, or for a tool that changed, are answered stale. Tool reports are sent
// 30 ms after the last change; the agent state is polled every second and sent only when it changed.
//
// The wrappers sit on the model-context objects' prototypes, so the methods the page calls are always wrapped.
// Where WebKit has no WebMCP the hook puts in a substitute whose methods do nothing, and those methods too live
// on a prototype (a class): on a plain object they would be own properties, out of the wrappers' reach, and no
// tool would ever reach the shell.

class ModelContextSubstitute {
  registerTool() {}
  unregisterTool() {}
  provideContext() {}
  clearContext() {}
}


// The value written as JSON and read back; undefined when it is absent or cannot be written.
function deepCopy(value) {
  if (value === undefined) return undefined;
  try {
    const text = JSON.stringify(value);
    return text === undefined ? undefined : JSON.parse(text);
  } catch (e) {
    return undefined;
  }
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Keys sorted, no spaces; other values as JSON.stringify writes them, absent ones as null.
function canonicalJson(value) {
  if (Array.isArray(value)) return "[" + value.map(canonicalJson).join(",") + "]";
  if (isPlainObject(value)) {
    return "{" + Object.keys(value).sort().map((key) => JSON.stringify(key) + ":" + canonicalJson(value[key]))
      .join(",") + "}";
  }
  const text = JSON.stringify(value);
  return text === undefined ? "null" : text;
}

function normalizeTool(tool) {
  const schema = deepCopy(tool.inputSchema);
  const normalized = {
    name: String(tool.name),
    description: typeof tool.description === "string" ? tool.description : "",
    inputSchema: isPlainObject(schema) ? schema : { type: "object", properties: {} },
  };
  const annotations = deepCopy(tool.annotations);
  if (isPlainObject(annotations)) normalized.annotations = annotations;
  return normalized;
}

function toolHash(tool) {
  return canonicalJson([tool.name, tool.description, tool.inputSchema, tool.annotations ?? null]);
}

function installAgentTools() {
  const pageId = crypto.randomUUID();
  const tools = new Map();
  let native = true;
  let reportTimer;
  let lastState = "";

  if (!document.modelContext && !navigator.modelContext) {
    native = false;
    const substitute = new ModelContextSubstitute();
    for (const target of [navigator, document]) {
      Object.defineProperty(target, "modelContext", { value: substitute, enumerable: true, configurable: true });
    }
  }

  function report() {
    clearTimeout(reportTimer);
    reportTimer = undefined;
    const list = [...tools.values()].map((entry) => ({ ...entry.tool, hash: entry.hash }));
    tellShell("agent_tools_changed", { pageId, native, tools: list }).catch(() => {});
  }

  function scheduleReport() {
    clearTimeout(reportTimer);
    reportTimer = setTimeout(report, 30);
  }

  function addTool(tool, signal) {
    if (!tool || typeof tool.name !== "string" || typeof tool.execute !== "function") return;
    if (signal && signal.aborted) return;
    const normalized = normalizeTool(tool);
    const entry = { tool: normalized, hash: toolHash(normalized), execute: tool.execute };
    tools.set(normalized.name, entry);
    if (signal && typeof signal.addEventListener === "function") {
      signal.addEventListener("abort", () => {
        if (tools.get(normalized.name) !== entry) return;
        tools.delete(normalized.name);
        scheduleReport();
      }, { once: true });
    }
    scheduleReport();
  }

  const after = {
    registerTool(tool, options) {
      addTool(tool, options && options.signal);
    },
    unregisterTool(name) {
      if (tools.delete(name)) scheduleReport();
    },
    provideContext(context) {
      tools.clear();
      const list = context && context.tools;
      if (Array.isArray(list)) for (const tool of list) addTool(tool);
      scheduleReport();
    },
    clearContext() {
      tools.clear();
      scheduleReport();
    },
  };

  const prototypes = new Set();
  for (const context of [document.modelContext, navigator.modelContext]) {
    if (context !== null && typeof context === "object") prototypes.add(Object.getPrototypeOf(context));
  }
  for (const proto of prototypes) {
    if (!proto) continue;
    for (const name of Object.keys(after)) {
      const replaced = proto[name];
      if (typeof replaced !== "function") continue;
      proto[name] = function (...args) {
        const result = replaced.apply(this, args);
        after[name](...args);
        return result;
      };
    }
  }

  function pollState() {
    let state = { tolvoReady: false, switchedOn: false, locked: true };
    if (typeof window.__tolvoAgentTools === "function") {
      try {
        const answer = window.__tolvoAgentTools();
        state = { tolvoReady: true, switchedOn: answer.switchedOn === true, locked: answer.locked !== false };
      } catch (e) {
        state = { tolvoReady: false, switchedOn: false, locked: true };
      }
    }
    const text = JSON.stringify(state);
    if (text === lastState) return;
    lastState = text;
    tellShell("agent_page_state", { pageId, ...state }).catch(() => {});
  }

  async function run(request) {
    const answer = (fields) =>
      tellShell("agent_tool_result", { callId: request.callId, pageId, ...fields }).catch(() => {});
    if (request.pageId !== pageId) {
      return answer({ ok: false, stale: true, error: "Tolvo was reloaded since the tools were listed." });
    }
    const entry = tools.get(request.name);
    if (!entry) return answer({ ok: false, stale: true, error: "Tolvo no longer offers \"" + request.name + "\"." });
    if (entry.hash !== request.hash) {
      return answer({ ok: false, stale: true, error: "\"" + request.name + "\" changed since the tools were listed." });
    }
    try {
      const client = { requestUserInteraction: (callback) => Promise.resolve().then(() => callback()) };
      const value = await entry.execute(request.args ?? {}, client);
      let result = deepCopy(value);
      if (result === undefined) result = value === undefined ? null : String(value);
      return answer({ ok: true, result });
    } catch (error) {
      return answer({ ok: false, error: error instanceof Error && error.message ? error.message : String(error) });
    }
  }

  setInterval(pollState, 1000);
  Object.defineProperty(window, "__tolvoDesktopAgent", {
    value: Object.freeze({ call(request) { run(request); } }), writable: false, configurable: false,
  });
  report();
  pollState();
}
