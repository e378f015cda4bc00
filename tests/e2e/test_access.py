"""The Agent Access window in the real program, driven with real keys: client configuration files written into a
fixture HOME, an install link handed to a recording handler, the traffic view, exports to the Downloads folder and
their reveal in a file manager on the test's session bus (file_manager.py), and how the page keeps or changes what
it shows.

The window is looked at through a probe: the test program runs a script in it three times a second and writes its
answer, a summary of the page (its sections, buttons, notes, rows, its controls in order, the focused one and its
selection), into a file. Keys go to the window with xdotool; to reach a control the test presses Tab or Shift+Tab,
one control at a time, until the probe says it has the focus."""

import json
import os
import queue
import re
import stat
import subprocess
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import HERE
from test_approval import SYSTEM_PYTHON, AgentWindows

PROBE = r"""(() => {
  const main = document.getElementById("app");
  if (!main) return "null";
  const all = (selector) => [...main.querySelectorAll(selector)];
  const text = (e) => e.textContent.trim();
  const describe = (f) => ({
    tag: f.tagName, text: text(f).slice(0, 80),
    label: f.getAttribute("aria-label") || (f.closest("label") ? text(f.closest("label")) : ""),
    value: f.value === undefined ? null : String(f.value),
    selection: typeof f.selectionStart === "number" ? [f.selectionStart, f.selectionEnd] : null,
  });
  const controls = all("button, input, select, textarea, [tabindex]").filter((e) => !e.disabled);
  const f = document.activeElement;
  const focus = f && f !== document.body ? describe(f) : null;
  const select = main.querySelector("section.connect select");
  const probe = {
    off: main.classList.contains("off"),
    opacity: [...main.children].map((s) => getComputedStyle(s).opacity),
    h1: text(main.querySelector("h1") || main),
    lang: document.documentElement.lang,
    buttons: all("button").map(text),
    options: select ? [...select.options].map((o) => o.textContent) : [],
    chosen: select ? select.value : null,
    notes: all("p.note, div.note").map(text),
    rows: all("tr.entry").map((r) => r.cells[2].textContent.replace(/^[▸▾] /, "").trim()),
    details: all("tr.detail").map(text),
    focus,
    controls: controls.map(describe),
    at: controls.indexOf(f),
  };
  return JSON.stringify(probe);
})();"""

GOOSE_KEYS = ["enabled", "type", "name", "display_name", "description", "cmd", "args", "envs", "env_keys", "timeout"]


class AgentAccess(AgentWindows, unittest.TestCase):
    """One program per test: the test program, with the probe, on the agent fixture and a fixture HOME."""

    def open_access(self, prepare=None, **env):
        def home(test):
            test.probe_file = test.shell.tmp / "probe.json"
            test.shell.extra_env["TOLVO_TEST_SETTINGS_PROBE_FILE"] = str(test.probe_file)
            config = test.shell.home / ".config"
            config.mkdir(parents=True, exist_ok=True)
            (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
            (test.shell.home / "Fetched").mkdir()
            if prepare:
                prepare(test)
        self.probe_file = None
        self.start("TOLVO_DESKTOP_TEST_EXE", prepare=home, TOLVO_TEST_SETTINGS_PROBE=PROBE, **env)
        self.home = self.shell.home
        self.command(openSettings=1)
        self.access = self.window("^Agent Access$")
        # Keys go in once the page has taken in the fixture's start (its tools switched on), which renders it anew.
        return self.probed(lambda p: not p["off"] and p["rows"], "the page with agent access on")

    def probe(self):
        """The newest summary of the page, or None before the first."""
        try:
            return json.loads(self.probe_file.read_text())
        except (OSError, ValueError):
            return None

    def probed(self, predicate, what, timeout=20):
        """The newest summary of the page once `predicate` holds for it."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.probe()
            if last and predicate(last):
                return last
            time.sleep(0.1)
        raise AssertionError("%s: not within %ss; the page showed %s\n%s" % (what, timeout, json.dumps(last),
                                                                           self.shell.log()))

    def focus(self, matches, what, limit=80):
        """Moves the focus with Tab or Shift+Tab, one control at a time, until the focused control matches; the probe
        lists the page's controls in their order and says which has the focus."""
        for _ in range(limit):
            page = self.probe()
            targets = [i for i, control in enumerate(page["controls"]) if matches(control)]
            if not targets:
                raise AssertionError("no control is %s: %s" % (what, json.dumps(page["controls"])))
            if page["at"] == targets[0]:
                return page["focus"]
            self.keys("Tab" if page["at"] < targets[0] else "shift+Tab")
            self.probed(lambda p: p["at"] != page["at"] or p["controls"] != page["controls"], "the focus moved", 5)
        raise AssertionError("the focus never reached %s" % what)

    def keys(self, *keys):
        # A consequential tool call brings the main window to the front; keys are for the agent access window.
        self.shell.xdotool("windowfocus", "--sync", str(self.access))
        super().keys(*keys)

    def press(self, text, *keys):
        """Focuses the button or control labelled `text` and presses `keys` (Return by default)."""
        self.focus(lambda f: text in (f["text"], f["label"]), repr(text))
        self.keys(*(keys or ("Return",)))

    def written(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        while not path.exists():
            if time.monotonic() > deadline:
                raise AssertionError("%s was not written:\n%s" % (path, self.shell.log()))
            time.sleep(0.1)
        time.sleep(0.3)
        return path.read_bytes()

    def test_goose_is_written_on_a_fresh_home_and_over_an_old_file(self):
        self.open_access()
        page = self.probed(lambda p: p["chosen"] == "goose", "Goose, the first client, chosen")
        self.assertIn("Add", page["buttons"])
        config = self.home / ".config" / "goose" / "config.yaml"
        self.press("Add")
        text = self.written(config).decode()
        entry = text.split("  tolvo-desktop:\n", 1)[1]
        self.assertEqual([line.split(":")[0].strip() for line in entry.splitlines()], GOOSE_KEYS)
        self.assertIn('    cmd: "%s"\n' % self.shim, entry)
        self.assertFalse((config.parent / "config.yaml.before-tolvo").exists())
        page = self.probed(lambda p: "Goose \u2713" in p["options"], "Goose shown as added")
        self.assertTrue(any(n.startswith("Added to %s. Start a new session in Goose." % config) for n in page["notes"]))

        old = ("# mine\nGOOSE_MODEL: gpt-4o\nmode: \"0755\"\nflag: 'true'\nextensions:\n  zeta:\n    enabled: false\n"
               "  developer:\n    enabled: true\n    type: builtin\n")
        config.write_text(old)
        self.probed(lambda p: "Goose" in p["options"] and "Add" in p["buttons"], "Goose no longer added")
        self.press("Add")
        self.probed(lambda p: "Goose \u2713" in p["options"], "Goose added again")
        text = config.read_text()
        self.assertTrue(text.startswith("GOOSE_MODEL: gpt-4o\nmode: \"0755\"\nflag: 'true'\nextensions:\n  zeta:\n"
                                        "    enabled: false\n  developer:\n    enabled: true\n    type: builtin\n"
                                        "  tolvo-desktop:\n"), text)
        self.assertEqual((config.parent / "config.yaml.before-tolvo").read_text(), old)
        self.assertEqual(sorted(p.name for p in config.parent.iterdir()), ["config.yaml", "config.yaml.before-tolvo"])

    def test_codex_again_changes_only_its_lines_and_cursor_opens_its_link(self):
        old = ("# Codex, as I like it\nmodel = \"o3\"  # the fast one\n\n[mcp_servers.tolvo-desktop]\n"
               "command = \"{shim}\"\nstartup_timeout_sec = 20\n\n# after\n[mcp_servers.other]\ncommand = \"/x\"\n")
        links = []

        def prepare(test):
            codex = test.shell.home / ".codex"
            codex.mkdir()
            (codex / "config.toml").write_text(old.format(shim=test.shim))
            os.chmod(codex / "config.toml", 0o600)
            cursor = test.shell.home / ".cursor"
            cursor.mkdir()
            (cursor / "mcp.json").write_text(json.dumps({"mcpServers": {"tolvo-desktop": {"command": "/usr/bin/other"}}}))
            links.append(register_link_handler(test.shell.home, "cursor"))

        self.open_access(prepare)
        config = self.home / ".codex" / "config.toml"
        before = config.read_text()
        self.probed(lambda p: p["chosen"] == "codex" and "Add again" in p["buttons"], "Codex, already added, chosen")
        self.press("Add again")
        self.probed(lambda p: any(n.startswith("Added to %s." % config) for n in p["notes"]), "the added line")
        after = config.read_text()
        self.assertEqual(after, before.replace('startup_timeout_sec = 20\n', 'args = []\n'))
        self.assertEqual(stat.S_IMODE(config.stat().st_mode), 0o600)
        self.assertEqual((config.parent / "config.toml.before-tolvo").read_text(), before)
        self.assertFalse((config.parent / "config.toml.tolvo-tmp").exists())

        # The keyboard picks Cursor in the client list; its file names another program.
        self.focus(lambda f: f["tag"] == "SELECT" and f["label"] == "Client", "the client list")
        for key, chosen in (("Home", "goose"), ("Down", "claude-desktop"), ("Down", "cursor")):
            self.keys(key)
            self.probed(lambda p: p["chosen"] == chosen, chosen + " chosen")
        # The list shows the new choice before the section under it is drawn anew, so its note may come a moment later.
        self.probed(lambda p: '"tolvo-desktop" points to another command: /usr/bin/other' in p["notes"],
                    "Cursor's note on the other command")
        self.press("Open in Cursor")
        self.probed(lambda p: "Cursor opened and now asks whether to add Tolvo." in p["notes"], "the opened line")
        link = self.written(links[0]).decode().strip()
        prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=tolvo-desktop&config="
        self.assertTrue(link.startswith(prefix), link)
        config = json.loads(__import__("base64").b64decode(urllib.parse.unquote(link[len(prefix):])))
        self.assertEqual(config, {"command": str(self.shim), "args": []})

    def test_traffic_details_filters_clearing_exports_and_their_reveal(self):
        self.open_access(TOLVO_TEST_APPROVE="connection")
        files = FileManager(self.bus.address)
        self.addCleanup(files.close)
        self.press("Record content", "space")
        self.probed(lambda p: any(n.startswith("Arguments and responses are recorded too.") for n in p["notes"]),
                    "recording on")
        client = self.sdk_client()
        self.assertEqual(client.summary["echo"]["structuredContent"], {"text": "hi"})
        self.probed(lambda p: "echo" in p["rows"] and "fail" in p["rows"], "the calls")
        self.focus(lambda f: f["tag"] == "TR" and "echo" in f["text"] and "\u25b8" in f["text"], "the echo row")
        self.keys("Return")
        page = self.probed(lambda p: p["details"], "the call's details")
        self.assertIn('"text": "hi"', page["details"][0])
        self.assertTrue(page["details"][0].startswith("Arguments"), page["details"][0])
        self.assertIn("Response", page["details"][0])
        self.press("Errors only", "space")
        page = self.probed(lambda p: "echo" not in p["rows"], "the call hidden")
        self.assertIn("fail", page["rows"])
        self.press("Errors only", "space")
        client.close()
        self.probed(lambda p: p["rows"][:1] == ["connection disconnected"], "the client gone")
        self.press("Clear")
        self.probed(lambda p: p["rows"] == ["note log cleared"], "only the note that the log was cleared")

        downloads = self.home / "Fetched"
        self.press("Export as JSON")
        self.probed(lambda p: any(n.startswith("Saved: %s/" % downloads) for n in p["notes"]), "the saved line")
        exported = sorted(downloads.iterdir())
        self.assertEqual(len(exported), 1)
        self.assertRegex(exported[0].name, r"^tolvo-agent-log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$")
        self.assertEqual(stat.S_IMODE(exported[0].stat().st_mode), 0o600)
        document = json.loads(exported[0].read_text())
        self.assertEqual(list(document), ["exportedAt", "app", "redacted", "recording", "accessEnabled", "tolvo",
                                          "sessions", "stats", "entries"])
        self.assertEqual((document["app"]["os"], document["redacted"], document["recording"]), ("linux", False, True))
        self.assertEqual([e["title"] for e in document["entries"]], ["log cleared"])

        self.press("Redact content", "space")
        self.press("Export as NDJSON")
        self.probed(lambda p: any("-redacted.ndjson" in n for n in p["notes"]), "the redacted export")
        ndjson = [f for f in downloads.iterdir() if f.name.endswith("-redacted.ndjson")]
        self.assertEqual(len(ndjson), 1)
        self.assertEqual(stat.S_IMODE(ndjson[0].stat().st_mode), 0o600)
        self.assertEqual([json.loads(line)["title"] for line in ndjson[0].read_text().splitlines()], ["log cleared"])
        self.press("Show in folder")
        self.assertEqual(files.shown(), [ndjson[0].as_uri()])

    def sdk_client(self):
        """The MCP SDK's client (agent_sdk_client.mjs) once it has listed and called the fixture's tools."""
        if not (HERE / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
            self.fail("the MCP SDK is not installed: run `npm ci` in tests/e2e (scripts/setup.sh test does)")
        client = SdkClient(self.shim, self.home)
        self.addCleanup(client.close)
        return client

    def test_the_page_keeps_what_does_not_change_and_follows_what_does(self):
        self.open_access()
        # A command client: its command line in a field, selected with the keyboard, stays selected across ticks.
        self.focus(lambda f: f["tag"] == "SELECT" and f["label"] == "Client", "the client list")
        for key, chosen in (("End", "manual"), ("Up", "gemini"), ("Up", "claude-code")):
            self.keys(key)
            self.probed(lambda p: p["chosen"] == chosen, chosen + " chosen")
        field = self.focus(lambda f: f["tag"] == "INPUT" and (f["value"] or "").startswith("claude mcp add"),
                           "the command field")
        self.keys("ctrl+a")
        selected = self.probed(lambda p: p["focus"]["selection"] == [0, len(field["value"])], "the command selected")
        time.sleep(2.5)
        self.assertEqual(self.probe()["focus"], selected["focus"])

        first = self.line()
        self.probed(lambda p: "Disconnect" in p["buttons"], "one session")
        self.assertNotIn("Disconnect all", self.probe()["buttons"])
        second = self.line()
        self.probed(lambda p: "Disconnect all" in p["buttons"], "two sessions")
        self.press("Disconnect all")
        self.probed(lambda p: "Disconnect" not in p["buttons"], "both sessions gone")
        for client in (first, second):
            self.assertIsNone(client.line(), "the connection ended")

        self.command(tools="off")
        page = self.probed(lambda p: p["off"], "agent access off")
        self.assertEqual(page["opacity"], ["0.55", "0.55", "0.55", "1", "1"])
        self.command(lang="de")
        self.probed(lambda p: p["h1"] == "Agent-Zugriff" and p["lang"] == "de", "the page in German")


def register_link_handler(home, scheme):
    """A desktop entry that HOME's mimeapps.list makes the handler of `scheme`; it writes each link to a file."""
    record = home / ("%s-links.txt" % scheme)
    script = home / "bin" / "record-link"
    script.parent.mkdir(exist_ok=True)
    script.write_text('#!/bin/sh\nprintf \'%%s\\n\' "$1" >> "%s"\n' % record)
    script.chmod(0o755)
    applications = home / ".local" / "share" / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "record-link.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Record link\nExec=%s %%u\nMimeType=x-scheme-handler/%s;\n"
        % (script, scheme))
    (home / ".config").mkdir(exist_ok=True)
    (home / ".config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/%s=record-link.desktop\n" % scheme)
    return record


class SdkClient:
    """agent_sdk_client.mjs under node: `summary` is the line it prints; it stays connected until `close`."""

    def __init__(self, shim, home):
        self.proc = subprocess.Popen(["node", str(HERE / "agent_sdk_client.mjs"), str(shim), str(home)], cwd=HERE,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout], daemon=True).start()
        try:
            self.summary = json.loads(lines.get(timeout=60))
        except queue.Empty:
            self.close()
            raise AssertionError("the MCP SDK client printed nothing")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(20)
        self.proc.stdout.close()
        self.proc.stderr.close()


class FileManager:
    """file_manager.py on the test's session bus; `shown` is what ShowItems was given."""

    def __init__(self, address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        self.proc = subprocess.Popen([SYSTEM_PYTHON, str(HERE / "file_manager.py")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the file manager did not start: " + self.proc.stderr.read())
        self.calls = queue.Queue()
        threading.Thread(target=lambda: [self.calls.put(json.loads(l)) for l in self.proc.stdout], daemon=True).start()

    def shown(self, timeout=15):
        try:
            return self.calls.get(timeout=timeout)["uris"]
        except queue.Empty:
            raise AssertionError("the file manager was not asked within %ss" % timeout)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
