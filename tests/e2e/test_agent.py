"""The agent gateway in the real program: its socket, driven line by line the way tolvo-mcp drives it, with a
fixture page that registers tools through navigator.modelContext.

The gateway accepts only the tolvo-mcp beside its executable, so the tests put a copy of the Python interpreter
there under that name and run agent_relay.py with it; the agent client is then the process that started the relay
(this test, or the chain a test builds in front of it). The SDK client and RealBridge put the real tolvo-mcp there
instead: the one the gateway hangs up on, and the one that starts the program when nothing listens."""

import json
import os
import queue
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from harness import HERE, Shell, executable

RELAY = HERE / "agent_relay.py"
PYTHON = os.path.realpath(sys.executable)


def prepare(shell):
    """The stand-in bridge program beside tolvo-desktop, and the data folder made too open beforehand."""
    shutil.copy2(PYTHON, shell.tmp / "bin" / "tolvo-mcp")
    folder = shell.home / ".local" / "share" / "app.tolvo.desktop"
    folder.mkdir(parents=True)
    folder.chmod(0o755)
    return folder


def listening(shell, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = re.search(r"agent bridge listening on (\S+)", shell.log())
        if found:
            return found.group(1)
        time.sleep(0.1)
    raise AssertionError("the gateway did not listen:\n" + shell.log())


class Client:
    """One connection through the relay. `prefix` puts programs in front of it (a shell, timeout)."""

    def __init__(self, shim, socket_path, prefix=()):
        self._start([*prefix, str(shim), str(RELAY), socket_path])

    def _start(self, command, **options):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **options)
        self.lines = queue.Queue()
        self.held = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def write(self, raw):
        self.proc.stdin.write(raw)
        self.proc.stdin.flush()

    def send(self, message):
        self.write(json.dumps(message).encode() + b"\n")

    def line(self, timeout=15):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line within %ss" % timeout)

    def silent(self, seconds):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        self.held.append(line)
        return False

    def answer(self, request_id, timeout=20):
        """The response to `request_id`; other lines are kept in `held`."""
        for i, line in enumerate(self.held):
            if line and json.loads(line).get("id") == request_id:
                return json.loads(self.held.pop(i))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.line(deadline - time.monotonic())
            if line is None:
                raise AssertionError("the connection ended before answer %r" % request_id)
            message = json.loads(line)
            if message.get("id") == request_id and "method" not in message:
                return message
            self.held.append(line)
        raise AssertionError("no answer %r" % request_id)

    def request(self, request_id, method, params=None):
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return self.answer(request_id)

    def call(self, request_id, name, arguments=None):
        return self.request(request_id, "tools/call", {"name": name, "arguments": arguments or {}})["result"]

    def close(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        if self.proc.stderr:
            self.proc.stderr.close()


class Bridge(Client):
    """The real tolvo-mcp in the shell's bin/, with the shell's environment; its standard error is kept."""

    def __init__(self, shell):
        self._start([str(shell.tmp / "bin" / "tolvo-mcp")], env=shell.environment(), stderr=subprocess.PIPE)

    def finish(self, timeout=20):
        """Its exit status and standard error once it has ended by itself."""
        status = self.proc.wait(timeout)
        return status, self.proc.stderr.read().decode()


class ApprovedGateway(unittest.TestCase):
    """The test program, which approves pending connections, with a 5-second call time-out."""

    @classmethod
    def setUpClass(cls):
        cls.shell = Shell("agent", program=executable("TOLVO_DESKTOP_TEST_EXE"),
                          env={"TOLVO_TEST_APPROVE": "connection", "TOLVO_TEST_CALL_TIMEOUT_MS": "5000"}).__enter__()
        cls.folder = prepare(cls.shell)
        cls.shim = cls.shell.tmp / "bin" / "tolvo-mcp"
        cls.shell.start()
        cls.socket = listening(cls.shell)
        cls.shell.wait_report("loaded")
        cls.client = Client(cls.shim, cls.socket)
        cls.client.request(1, "initialize", {"protocolVersion": "2025-11-25", "clientInfo": {"name": "e2e"}})

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.shell.__exit__(None, None, None)

    def test_socket_folder_and_file_are_private(self):
        self.assertEqual(self.socket, str(self.folder / "agent.sock"))
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        mode = os.stat(self.socket).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_disconnect_all_stops_reading_and_still_answers(self):
        c = Client(self.shim, self.socket)
        try:
            c.request(1, "initialize", {})
            c.request(2, "tools/list")
            self.assertEqual(c.call(3, "bye")["content"][0]["text"], "bye")
            self.assertIsNone(c.line(10), "the connection ends after the answer")
        finally:
            c.close()
        # Every other connection was disconnected too: the shared one is opened again.
        self.assertIsNone(self.client.line(10))
        self.client.close()
        type(self).client = Client(self.shim, self.socket)
        self.client.request(1, "initialize", {})

    def test_a_client_that_stops_sending_still_gets_its_answers(self):
        c = Client(self.shim, self.socket)
        try:
            c.write(b'{"jsonrpc":"2.0","id":80,"method":"ping"}\n')
            c.proc.stdin.close()
            self.assertEqual(json.loads(c.line()), {"jsonrpc": "2.0", "id": 80, "result": {}})
            self.assertIsNone(c.line(), "then the gateway closes")
        finally:
            c.close()

    def test_handshake_list_and_calls(self):
        c = Client(self.shim, self.socket)
        try:
            init = c.request(1, "initialize", {"protocolVersion": "2025-11-25", "clientInfo": {"name": "e2e"}})
            self.assertEqual(init["result"]["protocolVersion"], "2025-06-18")
            self.assertEqual(init["result"]["serverInfo"]["version"], os.environ.get("TOLVO_VERSION", "0.1.29"))
            tools = c.request(2, "tools/list")["result"]["tools"]
            self.assertEqual([t["name"] for t in tools], ["tolvo_desktop_status", "echo", "fail", "slow", "reload",
                                                          "grow", "bye"])
            echo = tools[1]
            self.assertEqual(echo["annotations"], {"readOnlyHint": True, "openWorldHint": False})
            self.assertEqual(echo["inputSchema"], {"type": "object", "properties": {"text": {"type": "string"}}})

            self.assertEqual(c.call(3, "echo", {"text": "hi"}),
                             {"content": [{"type": "text", "text": '{"text":"hi"}'}],
                              "structuredContent": {"text": "hi"}})
            failed = c.call(4, "fail")
            self.assertTrue(failed["isError"])
            self.assertEqual(failed["content"][0]["text"], "the tool failed")

            self.assertEqual(c.call(5, "grow")["content"][0]["text"], "grew")
            notice = c.line(5)
            self.assertEqual(json.loads(notice), {"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
            names = [t["name"] for t in c.request(6, "tools/list")["result"]["tools"]]
            self.assertEqual(names[-1], "grown")

            status = c.call(7, "tolvo_desktop_status")["structuredContent"]
            self.assertEqual(status["approval"], "connection")
            self.assertEqual(status["hints"], [])
            self.shell.wait_for(lambda events: ("pill", "python3 is connected to Tolvo") in events, "the pill")
        finally:
            c.close()

    def test_lines_and_their_answers(self):
        c = self.client
        parse_error = b'{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}\n'
        cases = [
            (b"{\n", parse_error),
            (b'{"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"}\n', parse_error),
            (b"   \n", None),
            (b"\n", None),
            (b'{"jsonrpc":"2.0","id":7,"method":"ping"}\r\n', b'{"jsonrpc":"2.0","id":7,"result":{}}\n'),
            (b'[{"jsonrpc":"2.0","id":8,"method":"ping"}]\n', None),
            (b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n', None),
            (b'{"jsonrpc":"2.0","id":9,"method":"tools/LIST"}\n',
             b'{"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: tools/LIST"}}\n'),
            (b'{"jsonrpc":"2.0","id":null,"method":"ping"}\n', b'{"jsonrpc":"2.0","id":null,"result":{}}\n'),
            (b'{"jsonrpc":"2.0","method":"ping"}\n', None),
        ]
        for raw, expected in cases:
            c.write(raw)
            if expected is None:
                self.assertTrue(c.silent(0.5), raw)
            else:
                self.assertEqual(c.line(), expected, raw)

    def test_lines_that_end_their_connection_only(self):
        invalid = Client(self.shim, self.socket)
        overlong = Client(self.shim, self.socket)
        try:
            invalid.write(b'{"jsonrpc":"2.0","id":1,"method":"ping","x":"\xff"}\n')
            self.assertIsNone(invalid.line(), "ended without an answer")
            chunk = b"x" * (1 << 20)
            try:
                for _ in range(65):
                    overlong.write(chunk)
            except BrokenPipeError:
                pass  # the gateway may close before the last megabyte is written
            self.assertIsNone(overlong.line(30), "ended without an answer")
            self.assertIn("agent bridge: a line of more than 67108864 bytes; closing the connection", self.shell.log())
            self.assertEqual(self.client.request(70, "ping"), {"jsonrpc": "2.0", "id": 70, "result": {}})
        finally:
            invalid.close()
            overlong.close()

    def test_long_lines_are_read_like_short_ones_and_in_their_order(self):
        c = Client(self.shim, self.socket)
        try:
            c.request(1, "initialize", {})
            c.request(2, "tools/list")
            # An answer far larger than the socket's buffer is written in parts as the client reads.
            big = "y" * (2 << 20)
            self.assertEqual(c.call(3, "echo", {"text": big})["structuredContent"], {"text": big})
            pad = b"x" * (1 << 20)
            c.write(b'{"jsonrpc":"2.0","id":4,"method":"ping","params":{"pad":"' + pad + b'"}}\n'
                    b'{"jsonrpc":"2.0","id":5,"method":"ping"}\n')
            self.assertEqual(c.line(), b'{"jsonrpc":"2.0","id":4,"result":{}}\n')
            self.assertEqual(c.line(), b'{"jsonrpc":"2.0","id":5,"result":{}}\n')
            c.write(b'{"pad":"' + pad + b'"\n')
            self.assertEqual(c.line(), b'{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}\n')
            c.write(b'{"pad":"' + pad + b'\xff"}\n')
            self.assertIsNone(c.line(), "ended without an answer")
        finally:
            c.close()

    def test_waiting_calls_end_by_reload_or_time_out(self):
        c = Client(self.shim, self.socket)
        try:
            c.request(1, "initialize", {})
            c.request(2, "tools/list")
            c.send({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "slow"}})
            c.send({"jsonrpc": "2.0", "id": 4, "method": "ping"})
            self.assertEqual(json.loads(c.line()), {"jsonrpc": "2.0", "id": 4, "result": {}})
            timed_out = c.answer(3)["result"]
            self.assertTrue(timed_out["isError"])
            self.assertEqual(timed_out["content"][0]["text"], "Tolvo did not answer within 5 s. The call may still "
                             "complete; check the current state before retrying.")

            c.send({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "slow"}})
            time.sleep(0.5)
            self.assertEqual(c.call(6, "reload")["content"][0]["text"], "reloading")
            reloaded = c.answer(5)["result"]
            self.assertTrue(reloaded["isError"])
            self.assertEqual(reloaded["content"][0]["text"], "Tolvo was reloaded while the call ran. It may or may "
                             "not have completed; check the current state before retrying.")
            self.assertIn("Tolvo page reloaded", self.shell.log())
            # The reload ended the single-connection approval and the binding: the next call is told to list again.
            self.shell.wait_report("loaded")
            stale = c.call(7, "echo")
            self.assertEqual(stale["structuredContent"]["error"], "STATE_CHANGED")
        finally:
            c.close()

    def test_real_process_chains(self):
        chains = [
            (["/bin/sh", "-c", '"$0" "$@"; exit 0'], r"connected: dash \(/usr/bin/dash\), signer Some\(\"[^\"]+\"\), "
                                                     r"interpreter true"),
            (["/usr/bin/timeout", "60"], r"connected: timeout \(/usr/bin/timeout\), signer Some\(\"[^\"]+\"\), "
                                         r"interpreter false"),
        ]
        for prefix, expected in chains:
            before = len(self.shell.log())
            c = Client(self.shim, self.socket, prefix)
            try:
                self.assertEqual(c.request(1, "ping"), {"jsonrpc": "2.0", "id": 1, "result": {}})
                self.assertRegex(self.shell.log()[before:], expected)
            finally:
                c.close()

    def test_a_copy_elsewhere_is_refused_with_both_paths(self):
        elsewhere = self.shell.tmp / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        copy = elsewhere / "tolvo-mcp"
        shutil.copy2(PYTHON, copy)
        c = Client(copy, self.socket)
        try:
            self.assertIsNone(c.line(), "closed without a byte written")
        finally:
            c.close()
        self.assertIn("agent bridge: refused connection: connection from %s instead of %s"
                      % (copy, self.shim), self.shell.log())


class SdkClient(unittest.TestCase):
    """The MCP TypeScript SDK's client, through the real tolvo-mcp beside the test program, which approves it."""

    def test_sdk_lists_calls_and_hears_list_changed(self):
        if not (HERE / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
            self.fail("the MCP SDK is not installed: run `npm ci` in tests/e2e (scripts/setup.sh test does)")
        with Shell("agent", program=executable("TOLVO_DESKTOP_TEST_EXE"),
                   env={"TOLVO_TEST_APPROVE": "connection"}) as shell:
            shutil.copy2(executable("TOLVO_MCP_EXE"), shell.tmp / "bin" / "tolvo-mcp")
            shell.start()
            listening(shell)
            shell.wait_report("loaded")
            node = subprocess.Popen(["node", str(HERE / "agent_sdk_client.mjs"), str(shell.tmp / "bin" / "tolvo-mcp"),
                                     str(shell.home)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, cwd=HERE)
            try:
                line = node.stdout.readline()
                self.assertTrue(line, node.stderr.read().decode() if node.poll() is not None else "no output")
                got = json.loads(line)
                self.assertEqual((got["requested"], got["answered"]), ("2025-11-25", "2025-06-18"))
                self.assertEqual(got["server"], {"name": "tolvo-desktop", "title": "Tolvo Desktop",
                                                 "version": os.environ.get("TOLVO_VERSION", "0.1.29")})
                names = [t["name"] for t in got["before"]]
                self.assertEqual(names, ["tolvo_desktop_status", "echo", "fail", "slow", "reload", "grow", "bye"])
                self.assertEqual(got["before"][1]["annotations"], {"readOnlyHint": True, "openWorldHint": False})
                self.assertEqual(got["before"][5]["annotations"], {"destructiveHint": True})
                self.assertEqual(got["echo"]["structuredContent"], {"text": "hi"})
                self.assertEqual(got["fail"]["isError"], True)
                self.assertEqual(got["fail"]["content"], [{"type": "text", "text": "the tool failed"}])
                self.assertEqual(got["grow"]["content"], [{"type": "text", "text": "grew"}])
                self.assertTrue(got["noticed"])
                self.assertEqual(got["after"][-1], "grown")
                self.assertEqual(got["stderr"], "")
                shell.wait_for(lambda events: ("pill", "node is connected to Tolvo") in events, "the pill")
            finally:
                node.stdin.close()
                try:
                    node.wait(20)
                except subprocess.TimeoutExpired:
                    node.kill()
                    node.wait()
                node.stdout.close()
                node.stderr.close()
            self.assertEqual(node.returncode, 0)
            shell.wait_for(lambda events: events and events[-1] == ("pill", ""), "the pill gone after the client")


def running(program):
    """The ids of the processes whose executable is `program`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/%s/exe" % entry) == str(program):
                found.append(int(entry))
        except OSError:
            pass  # ended meanwhile, or not ours to look at
    return found


class RealBridge(unittest.TestCase):
    """The real tolvo-mcp beside the test program: the program ending under it, and the program started by it."""

    def setUp(self):
        self.shell = Shell("agent", program=executable("TOLVO_DESKTOP_TEST_EXE"),
                           env={"TOLVO_TEST_APPROVE": "connection"}).__enter__()
        self.addCleanup(self.shell.__exit__, None, None, None)
        shutil.copy2(executable("TOLVO_MCP_EXE"), self.shell.tmp / "bin" / "tolvo-mcp")

    def test_calls_pending_when_the_program_is_killed_are_answered(self):
        self.shell.start()
        listening(self.shell)
        self.shell.wait_report("loaded")
        c = Bridge(self.shell)
        try:
            c.request(1, "initialize", {"protocolVersion": "2025-11-25", "clientInfo": {"name": "e2e"}})
            c.request(2, "tools/list")
            # Two calls the page never answers, with a number and a string id; the ping's answer after them shows
            # the gateway has read both.
            for request_id in (3, "four"):
                c.send({"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": {"name": "slow"}})
            self.assertEqual(c.request(5, "ping")["result"], {})
            self.assertTrue(c.silent(0.5), "the calls are still running")
            self.shell.kill()

            message = ("Tolvo Desktop: Tolvo ended the connection before the answer arrived. The call may or may "
                       "not have run; check the current state before retrying.")
            answers = sorted([c.line(), c.line()])
            self.assertEqual(answers, [b'{"error":{"code":-32603,"message":"%s"},"id":"four","jsonrpc":"2.0"}\n'
                                       % message.encode(),
                                       b'{"error":{"code":-32603,"message":"%s"},"id":3,"jsonrpc":"2.0"}\n'
                                       % message.encode()])
            self.assertIsNone(c.line(), "then standard output ends")
            status, stderr = c.finish()
            self.assertEqual(stderr, "[tolvo-mcp] Tolvo ended the connection (disconnected by the user, agent "
                                     "access switched off, or Tolvo quit)\n")
            self.assertEqual(status, 0)
        finally:
            c.close()

    def test_starts_the_program_beside_it_with_its_environment(self):
        program = Path(os.path.realpath(self.shell.tmp / "bin" / "tolvo-desktop"))
        self.shell.extra_env.update({"XDG_CACHE_HOME": str(self.shell.tmp / "cache"),
                                     "XDG_CONFIG_HOME": str(self.shell.tmp / "config")})
        self.addCleanup(self.end_started, program)
        self.assertEqual(running(program), [])
        c = Bridge(self.shell)
        try:
            c.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": "2025-11-25", "clientInfo": {"name": "e2e"}}})
            self.assertEqual(c.answer(1, timeout=60)["result"]["serverInfo"]["name"], "tolvo-desktop")
            self.shell.wait_report("loaded")
            names = [t["name"] for t in c.request(2, "tools/list")["result"]["tools"]]
            self.assertEqual(names, ["tolvo_desktop_status", "echo", "fail", "slow", "reload", "grow", "bye"])

            started = running(program)
            self.assertEqual(len(started), 1, "one program started")
            environment = dict(entry.split(b"=", 1) for entry in
                               Path("/proc/%d/environ" % started[0]).read_bytes().split(b"\0") if b"=" in entry)
            for name, value in self.shell.environment().items():
                if name.startswith(("XDG_", "HOME", "DISPLAY", "TOLVO_")):
                    self.assertEqual(environment.get(name.encode()), value.encode(), name)

            c.proc.stdin.close()
            status, stderr = c.finish()
            self.assertEqual(stderr, "[tolvo-mcp] starting %s\n" % program)
            self.assertEqual(status, 0)
        finally:
            c.close()

    def end_started(self, program):
        """Kills what tolvo-mcp started (its own session, so its whole group) and waits until none of it runs."""
        groups = running(program)
        for pid in groups:
            os.killpg(pid, signal.SIGKILL)
        deadline = time.monotonic() + 20
        for pid in groups:
            while time.monotonic() < deadline:
                try:
                    os.killpg(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                self.fail("the started program's group %d still runs" % pid)


class ProductGateway(unittest.TestCase):
    """The program as shipped, which asks the user (test_approval.py): a session nobody has approved yet."""

    def test_pending_status_stale_socket_and_second_copy(self):
        with Shell("agent", program=executable("TOLVO_DESKTOP_TEST_EXE")) as shell:
            folder = prepare(shell)
            stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            stale.bind(str(folder / "agent.sock"))
            stale.close()
            shell.start()
            path = listening(shell)
            shell.wait_report("loaded")
            self.assertNotIn("not listening", shell.log())

            c = Client(shell.tmp / "bin" / "tolvo-mcp", path)
            try:
                self.assertEqual(c.call(3, "tolvo_desktop_status")["structuredContent"]["approval"], "pending")
            finally:
                c.close()

            second = subprocess.Popen([str(shell.tmp / "bin" / "tolvo-desktop")], env=shell.environment(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      start_new_session=True)
            try:
                seen = b""
                deadline = time.monotonic() + 30
                while b"not listening" not in seen and time.monotonic() < deadline:
                    chunk = second.stderr.readline()
                    if not chunk:
                        break
                    seen += chunk
                self.assertIn(b"agent bridge: not listening: another Tolvo instance is listening", seen)
            finally:
                os.killpg(second.pid, 9)
                second.wait()
                second.stderr.close()
            self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode), "the first copy keeps its socket")


if __name__ == "__main__":
    unittest.main(verbosity=2)
