"""Approval of agent programs in the real program: the approval window, its keys, the allow list, the agent access
window and the page server of the agent windows.

Each run has a private session bus with a small notification service (notification_server.py), so the gateway's
notifications are seen as a desktop would show them. Keys go to the windows with xdotool; the window's close button is
played by a WM_DELETE_WINDOW message (close_window.py). Both helpers run under Debian's python3, which has python3-gi
and python3-xlib. The agent clients start the real tolvo-mcp beside the program: the MCP SDK's client under node (an
interpreter), and the line client of test_agent.py, from this test (python3, an interpreter too) or behind
/usr/bin/timeout (a program of a Debian package, so it has a signer)."""

import json
import os
import queue
import shutil
import stat
import subprocess
import threading
import time
import unittest

from harness import HERE, Shell, executable
from test_agent import Client, listening

SYSTEM_PYTHON = "/usr/bin/python3"
DATA = (".local", "share", "app.tolvo.desktop")
DASH = "\u2013"
TOOLS = ["tolvo_desktop_status", "echo", "fail", "slow", "reload", "grow", "bye"]  # of fixtures/agent


class SessionBus:
    """dbus-daemon on a private address, and the notification service on it. A context manager."""

    def __enter__(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.server = subprocess.Popen([SYSTEM_PYTHON, str(HERE / "notification_server.py")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.server.stdout.readline().strip() != "ready":
            raise AssertionError("the notification service did not start: " + self.server.stderr.read())
        self.shown = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.server.stdout:
            self.shown.put(json.loads(line))

    def notification(self, timeout=15):
        try:
            return self.shown.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no notification within %ss" % timeout)

    def notified(self, body, timeout=15):
        """Passes over other notifications until one with this body arrives."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                shown = self.shown.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if shown["body"] == body:
                return
            seen.append(shown["body"])
        raise AssertionError("no notification %r; seen %r" % (body, seen))

    def __exit__(self, *exc):
        for process in (self.server, self.daemon):
            process.kill()
            process.wait()
            process.stdout.close()
        self.server.stderr.close()
        return False


class Line(Client):
    """The line client through the real tolvo-mcp, with `prefix` in front of it."""

    def __init__(self, shell, prefix=()):
        self._start([*prefix, str(shell.tmp / "bin" / "tolvo-mcp")], env=shell.environment(),
                    stderr=subprocess.DEVNULL)


class AgentWindows:
    """What the tests of the agent windows share: the program on the agent fixture with a private session bus, its
    windows found by title, keys, the log, and agent clients through the real tolvo-mcp."""

    @classmethod
    def setUpClass(cls):
        missing = subprocess.run([SYSTEM_PYTHON, "-c", "import gi, Xlib"], capture_output=True).returncode
        if missing or not shutil.which("dbus-daemon") or not shutil.which("xprop"):
            raise AssertionError("needs dbus-daemon, xprop, python3-gi and python3-xlib (scripts/setup.sh installs "
                                 "them)")

    def start(self, program="TOLVO_DESKTOP_EXE", prepare=None, **env):
        """`prepare`, when given, is called with the test before the program starts (its HOME and tolvo-mcp exist)."""
        self.bus = SessionBus().__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.bus.address, "PIRL_LOG": "info,quarn=debug"})
        self.shell = Shell("agent", program=executable(program), env=env).__enter__()
        self.addCleanup(self.shell.__exit__, None, None, None)
        self.shim = self.shell.tmp / "bin" / "tolvo-mcp"
        shutil.copy2(executable("TOLVO_MCP_EXE"), self.shim)
        if prepare:
            prepare(self)
        self.shell.start()
        listening(self.shell)
        self.shell.wait_report("loaded")
        self.seq = 0

    def command(self, **command):
        """Has the page run one command and waits until it did."""
        self.seq += 1
        command["seq"] = self.seq
        self.shell.collector.served["/command"] = ({"Access-Control-Allow-Origin": "*"}, json.dumps(command).encode())
        self.shell.wait_for(lambda events: ("did", self.seq) in events, "the page's command %r" % command)

    def windows(self, name):
        found = self.shell.xdotool("search", "--name", name).stdout.split()
        return [int(w) for w in found]

    def window(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError("no window %r within %ss:\n%s" % (name, timeout, self.shell.log()))

    def gone(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        while self.windows(name):
            if time.monotonic() > deadline:
                raise AssertionError("the window %r is still there" % name)
            time.sleep(0.1)

    def logged(self, text, timeout=20):
        self.shell.wait_for(lambda events: text in self.shell.log(), repr(text), timeout)

    def rendered(self, session, title):
        """Waits until the approval page of `session` shows its request (the page's own title), then focuses it."""
        self.logged("window agent-pairing-%d: page title %s" % (session, title))
        window = self.window("^Allow agent access\\? %s " % DASH)
        self.shell.xdotool("windowfocus", "--sync", str(window))
        return window

    def keys(self, *keys):
        self.shell.xdotool("key", "--delay", "50", *keys)

    def line(self, prefix=()):
        client = Line(self.shell, prefix)
        self.addCleanup(client.close)
        return client

    def node_client(self):
        if not (HERE / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
            self.fail("the MCP SDK is not installed: run `npm ci` in tests/e2e (scripts/setup.sh test does)")
        node = subprocess.Popen(["node", str(HERE / "agent_sdk_lists.mjs"), str(self.shim), str(self.shell.home)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=HERE,
                                text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in node.stdout], daemon=True).start()

        def end():
            node.stdin.close()
            node.wait(20)
            node.stdout.close()
            node.stderr.close()
        self.addCleanup(lambda: node.poll() is not None or end())
        return node, lines, end


class Approvals(AgentWindows, unittest.TestCase):
    """One program per test, the product or the test program, on the agent fixture."""

    def test_an_interpreter_is_allowed_for_its_connection_or_denied_with_the_keyboard(self):
        self.start()
        node, lines, end = self.node_client()
        window = self.rendered(1, "node wants to access Tolvo")
        self.assertEqual(self.windows("^Allow agent access\\? %s node$" % DASH), [window], "one window for both")
        state = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"], capture_output=True, text=True,
                               env={"DISPLAY": self.shell.display}).stdout
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertEqual(self.bus.notification(), {"app": "Tolvo", "summary": "Tolvo",
                                                   "body": "node wants to use Tolvo's agent tools."})

        # Keys meant for another window: no button has the focus, and the buttons wait 1.2 s anyway.
        self.keys("Return", "space")
        time.sleep(0.6)
        self.assertTrue(lines.empty(), "answered within the pause")
        time.sleep(2.0)  # past the pause with room for a late focus event, which arms the buttons again
        self.keys("Tab", "Tab", "Return")
        self.assertEqual(json.loads(lines.get(timeout=15)), [TOOLS] * 2)
        self.gone("^Allow agent access")
        self.assertEqual(self.bus.notification()["body"], "node is now connected to Tolvo.")
        end()
        self.assertEqual(node.returncode, 0)

        # Another session: Escape denies at once, and the denial holds without another window.
        c = self.line(["/usr/bin/timeout", "60"])
        c.send({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.rendered(2, "timeout wants to access Tolvo")
        self.keys("Escape")
        self.assertEqual([t["name"] for t in c.answer(1)["result"]["tools"]], ["tolvo_desktop_status"])
        self.gone("^Allow agent access")
        for request_id in (2, 3):
            self.assertEqual(c.call(request_id, "echo")["structuredContent"],
                             {"error": "NOT_ALLOWED", "message": "The user declined this connection in Tolvo."})
        self.assertEqual(self.windows("^Allow agent access"), [])
        self.assertEqual(self.shell.log().count("window agent-pairing-2: loaded"), 1)

    def test_a_signed_program_always_allowed_is_listed_from_then_on(self):
        self.start()
        data = self.shell.home.joinpath(*DATA)
        c = self.line(["/usr/bin/timeout", "60"])
        c.send({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.rendered(1, "timeout wants to access Tolvo")
        time.sleep(2.5)  # past the buttons' pause, with room for a late focus event
        self.keys("Tab", "Tab", "Tab", "Return")  # Deny, This connection only, Always allow
        self.assertEqual([t["name"] for t in c.answer(1)["result"]["tools"]], TOOLS)
        c.close()

        allowed = data / "agent-access.json"
        self.assertEqual(stat.S_IMODE(os.stat(allowed).st_mode), 0o600)
        text = allowed.read_text()
        entry = json.loads(text)["allowed"][0]
        self.assertRegex(entry.pop("signerName"), r"\S")
        self.assertGreater(entry.pop("addedAt"), 1_700_000_000_000)
        self.assertEqual(entry, {"name": "timeout", "path": "/usr/bin/timeout", "signerId": "coreutils"})
        self.assertRegex(text, r'^\{\n  "allowed": \[\n    \{\n      "name": "timeout",\n      "path": '
                               r'"/usr/bin/timeout",\n      "signerName": "[^"]+",\n      "signerId": "coreutils",\n'
                               r'      "addedAt": \d+\n    \}\n  \],\n  "recordPayloads": false\n\}$')

        again = self.line(["/usr/bin/timeout", "60"])
        self.assertEqual([t["name"] for t in again.request(1, "tools/list")["result"]["tools"]], TOOLS)
        self.assertNotIn("window agent-pairing-2", self.shell.log())
        self.bus.notified("timeout is now connected to Tolvo.")
        self.bus.notified("timeout is now connected to Tolvo.")

        # A name is a file name, and the notification service reads markup: it gets the name's characters escaped.
        odd = self.shell.tmp / "a&<b>"
        shutil.copy2("/usr/bin/timeout", odd)
        third = self.line([str(odd), "60"])
        third.send({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.window("^Allow agent access\\? %s a&<b>$" % DASH)
        self.bus.notified("a&amp;&lt;b&gt; wants to use Tolvo's agent tools.")

    def test_a_closed_window_leaves_its_request_waiting_until_the_time_out(self):
        self.start("TOLVO_DESKTOP_TEST_EXE", TOLVO_TEST_APPROVAL_WAIT_MS="5000")
        c = self.line()
        c.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "echo"}})
        window = self.rendered(1, "python3 wants to access Tolvo")
        asked = time.monotonic()
        subprocess.run([SYSTEM_PYTHON, str(HERE / "close_window.py"), self.shell.display, str(window)], check=True)
        self.gone("^Allow agent access")
        self.assertTrue(c.silent(1.0), "the request still waits")
        refused = c.answer(1, timeout=20)["result"]["structuredContent"]
        self.assertGreater(time.monotonic() - asked, 4.0)
        self.assertEqual(refused, {
            "error": "NOT_ALLOWED", "message": "The user has not approved this connection in Tolvo yet.",
            "requiredAction": "ask the user to approve the connection in Tolvo, then call tools/list again"})

        # The next request asks again; ending the session closes its window.
        c.send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        self.shell.wait_for(lambda events: self.shell.log().count("window agent-pairing-1: loaded") == 2,
                            "a second window")
        c.close()
        self.gone("^Allow agent access")

    def test_a_page_without_agent_tools_or_with_them_off_refuses_without_a_window(self):
        self.start("TOLVO_DESKTOP_TEST_EXE", TOLVO_TEST_PAGE_WAIT_MS="1500")
        self.command(tools="absent")
        time.sleep(2.5)  # the page reports its agent state once a second
        c = self.line()
        asked = time.monotonic()
        self.assertEqual(c.call(1, "echo")["structuredContent"]["error"], "INVALID_STATE")
        self.assertGreater(time.monotonic() - asked, 1.4)
        self.command(tools="off")
        time.sleep(2.5)
        asked = time.monotonic()
        self.assertEqual(c.call(2, "echo")["structuredContent"],
                         {"error": "NOT_ALLOWED", "message": "\"Offer agent tools\" is off in Tolvo (Settings "
                          "\u2192 General).", "requiredAction": "ask the user to switch on \"Offer agent tools\" in "
                          "Tolvo's settings"})
        self.assertLess(time.monotonic() - asked, 1.4)  # no page wait (1.5 s here)
        self.assertNotIn("agent-pairing", self.shell.log())

    def test_a_language_change_retitles_the_window_and_switches_its_page(self):
        self.start()
        node, lines, end = self.node_client()
        self.rendered(1, "node wants to access Tolvo")
        self.command(lang="de")
        self.window("^Agent-Zugriff erlauben\\? %s node$" % DASH)
        self.logged("window agent-pairing-1: page title node m\u00f6chte auf Tolvo zugreifen")
        end()
        self.gone("^Agent-Zugriff")
        self.assertTrue(lines.empty(), "never answered")

    def test_the_agent_pages_serve_only_agent_windows_and_the_access_window_opens_once(self):
        self.start()
        self.command(fetch="tolvoagent://localhost/settings.html")
        self.assertIn("TypeError", str(self.shell.wait_report("fetched")))
        self.logged("agent ui: refused tolvoagent://localhost/settings.html for window main")
        self.command(openSettings=2)
        self.assertEqual(self.shell.wait_report("openSettings"), ["undefined", "undefined"])
        window = self.window("^Agent Access$")
        time.sleep(0.5)
        self.assertEqual(self.windows("^Agent Access$"), [window])
        geometry = self.shell.xdotool("getwindowgeometry", str(window)).stdout
        self.assertIn("Geometry: 760x720", geometry)
        self.logged("window agent-settings: loaded tolvoagent://localhost/settings.html?lang=en")


if __name__ == "__main__":
    unittest.main(verbosity=2)
