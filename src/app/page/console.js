// Console forwarding: errors and warnings of the page reach the shell's log under the target "tolvo".

function describeValue(value) {
  if (value instanceof Error) return value.name + ": " + value.message + (value.stack ? "\n" + value.stack : "");
  if (typeof value === "string") return value;
  try {
    const text = JSON.stringify(value, (key, inner) =>
      inner instanceof Error ? { name: inner.name, message: inner.message, stack: inner.stack } : inner);
    return text === undefined ? "" : text;
  } catch (e) {
    return String(value);
  }
}

function reportToShell(level, values) {
  callShell("shell_log", { level, message: values.map(describeValue).join(" ") }).catch(() => {});
}

function forwardConsole() {
  for (const level of ["error", "warn"]) {
    const original = console[level];
    console[level] = function (...values) {
      reportToShell(level, values);
      return original.apply(this, values);
    };
  }
  window.addEventListener("error", (event) => {
    reportToShell("error", ["uncaught", event.message, event.filename + ":" + event.lineno]);
  });
  window.addEventListener("unhandledrejection", (event) => {
    reportToShell("error", ["unhandled rejection", event.reason]);
  });
}
