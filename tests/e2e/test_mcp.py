"""tolvo-mcp, the real program, against a stand-in for the agent gateway: what it relays and what it answers itself,
how it ends, how it starts the desktop program beside it, and that it ends with the process that started it."""

import functools
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

from mcp_gateway import (ENDED_LOG, LOST_TAIL, MCP, Bridge, Gateway, answer, compact, install_bin, link_loss,
                         script, started, temp_home)


def ping(id_):
    return compact({"jsonrpc": "2.0", "id": id_, "method": "ping"})


def result(id_, value=None):
    return compact({"jsonrpc": "2.0", "id": id_, "result": value or {}})


PARSE_ERROR = compact({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})
CALL_20 = compact({"jsonrpc": "2.0", "id": 20, "method": "tools/call", "params": {"name": "slow"}})

# Lines written to tolvo-mcp: (what, bytes written, lines the gateway receives, lines on standard output).
RELAY_TABLE = [
    ("an unfinished object", "{\n", ["{"], [PARSE_ERROR]),
    ("two objects on one line", ping(1) + ping(2) + "\n", [ping(1) + ping(2)], [PARSE_ERROR]),
    ("two requests in one write", ping(1) + "\n" + ping(2) + "\n", [ping(1), ping(2)], [result(1), result(2)]),
    ("blanks", " \t \n\n\u3000\u00a0\u2028\u205f\n", [], []),
    ("CRLF", ping(3) + "\r\n", [ping(3)], [result(3)]),
    ("a carriage return inside a line", "a\rb\n", ["a\rb"], [PARSE_ERROR]),
    ("a batch", "[" + ping(4) + ',{"jsonrpc":"2.0","method":"n"}]\n', ["[" + ping(4) + ',{"jsonrpc":"2.0","method":"n"}]'],
     ["[" + result(4) + "]"]),
    ("a notification", '{"jsonrpc":"2.0","method":"notifications/initialized"}\n',
     ['{"jsonrpc":"2.0","method":"notifications/initialized"}'], []),
    ("ping id 7", ping(7) + "\n", [ping(7)], [result(7)]),
    ("ping id null", ping(None) + "\n", [ping(None)], [result(None)]),
    ("ping without id", '{"jsonrpc":"2.0","method":"ping"}\n', ['{"jsonrpc":"2.0","method":"ping"}'], []),
    ("a ping overtaking a waiting call", CALL_20 + "\n" + ping(21) + "\n", [CALL_20, ping(21)], [result(21)]),
    ("text that is not UTF-8 escaped but non-ASCII", '{"jsonrpc":"2.0","id":"é","method":"ping"}\n',
     ['{"jsonrpc":"2.0","id":"é","method":"ping"}'], [result("é")]),
]


class Case(unittest.TestCase):
    def home(self):
        home = temp_home()
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def bridge(self, *args, **kwargs):
        bridge = Bridge(*args, **kwargs)
        self.addCleanup(bridge.kill)
        return bridge

    def layout(self, **stub):
        """A temporary root with home/ and bin/ (tolvo-mcp beside a stub tolvo-desktop): (root, home, bin)."""
        root = self.home()
        (root / "home").mkdir()
        return root, root / "home", install_bin(root, **stub)

    def fake_systemctl(self, root, text):
        """A PATH whose systemctl is the script given."""
        (root / "fake-bin").mkdir()
        script(root / "fake-bin" / "systemctl", text)
        return "%s:/usr/bin:/bin" % (root / "fake-bin")

    def connected(self, responder=None):
        """A bridge connected to a stand-in gateway: (bridge, link)."""
        home = self.home()
        gateway = Gateway(home, responder=responder)
        self.addCleanup(gateway.close)
        bridge = self.bridge(home)
        return bridge, gateway.link()

    def assert_ends(self, bridge, output, status, stderr):
        """The rest of standard output (in any order), then the exit status and everything on standard error."""
        self.assertEqual(sorted(bridge.rest()), sorted(output))
        self.assertEqual(bridge.wait(), status)
        self.assertEqual(bridge.stderr(), stderr)


class Relay(Case):
    def test_each_line_relayed_or_dropped_exactly(self):
        bridge, link = self.connected(functools.partial(answer, hold={"tools/call"}))
        for number, (what, written, received, output) in enumerate(RELAY_TABLE):
            with self.subTest(what):
                marker = "sync-%d" % number
                bridge.write(written.encode() + (ping(marker) + "\n").encode())
                got = []
                while (line := link.line().decode()) != ping(marker):
                    got.append(line)
                self.assertEqual(got, received)
                out = []
                while (line := bridge.line()) != result(marker):
                    out.append(line)
                self.assertEqual(out, output)
        # Lines from the gateway go out unchanged, blank ones and its own requests included; only a carriage return
        # before the line feed is dropped.
        link.send("")
        link.send('{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}')
        link.send("not json\rfrom the gateway\r")
        self.assertEqual([bridge.line() for _ in range(3)],
                         ["", '{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}',
                          "not json\rfrom the gateway"])
        # Of everything above only the held call is still pending: the end of the link answers it alone.
        link.close()
        self.assert_ends(bridge, [link_loss(20, "Tolvo ended the connection" + LOST_TAIL)], 0, ENDED_LOG)

    def test_gateway_end_answers_what_is_pending(self):
        bridge, link = self.connected()
        sent = [
            '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}}',
            '{"jsonrpc":"2.0","id":"7","method":"tools/list"}',
            '{"jsonrpc":"2.0","id":5,"method":"ping"}',
            '{"jsonrpc":"2.0","id":5,"method":"tools/call"}',  # replaces the ping of the same id
            '{"jsonrpc":"2.0","id":9,"method":"ping"}',
            '{"jsonrpc":"2.0","id":99,"result":{}}',  # the client's answer to a gateway request
            '{"jsonrpc":"2.0","id":8,"method":"tools/list"',  # not JSON
        ]
        bridge.write("".join(line + "\n" for line in sent))
        self.assertEqual([link.line().decode() for _ in sent], sent)
        answers = [result(9), result(7), '{"jsonrpc":"2.0","id":1,"method":"roots/list"}']
        for line in answers:
            link.send(line)
        self.assertEqual([bridge.line() for _ in answers], answers)
        link.close()
        self.assert_ends(bridge, [
            link_loss(1, "Tolvo ended the connection" + LOST_TAIL),
            link_loss("7", "Tolvo ended the connection."),
            link_loss(5, "Tolvo ended the connection" + LOST_TAIL),
        ], 0, ENDED_LOG)

    def test_gateway_line_that_is_not_utf8_ends_the_link(self):
        bridge, link = self.connected()
        bridge.write('{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n')
        link.line()
        link.send(b'{"jsonrpc":"2.0","id":1,"result":"\xff"}\n')
        self.assert_ends(bridge, [link_loss(1, "Tolvo ended the connection.")], 0, ENDED_LOG)

    def test_write_to_gateway_fails(self):
        bridge, link = self.connected()
        link.conn.shutdown(socket.SHUT_RD)  # the gateway reads no more: the bridge's next write fails
        bridge.write(CALL_20 + "\n" + ping(21) + "\n")
        self.assert_ends(bridge, [link_loss(20, "lost the connection to Tolvo" + LOST_TAIL)], 1, b"")

    def test_end_of_input_half_closes_and_ends_at_once(self):
        # Closing standard input, and a line that is not UTF-8 while it stays open, both end the bridge with 0:
        # the gateway reads the end of the stream, nothing is answered, nothing is logged.
        for what, tail, close in [("closed", b"", True), ("not UTF-8", b'{"id":2,"method":"ping","x":"\xff"}\n' +
                                                            ping(3).encode() + b"\n", False)]:
            with self.subTest(what):
                bridge, link = self.connected()
                bridge.write((CALL_20 + "\n").encode() + tail)
                if close:
                    bridge.proc.stdin.close()
                self.assertEqual(link.line().decode(), CALL_20)
                self.assertTrue(link.ended.wait(10))
                self.assertTrue(link.lines.empty())
                self.assert_ends(bridge, [], 0, b"")

    def test_lines_over_64_mib_end_the_bridge_with_a_warning(self):
        too_long = b'"' + b"x" * (64 << 20) + b'"\n'  # 64 MiB and two bytes
        with self.subTest("from the client"):
            bridge, link = self.connected()
            try:
                bridge.write((CALL_20 + "\n").encode() + too_long)
            except BrokenPipeError:
                pass  # the bridge may end before it has read the last bytes
            self.assertEqual(link.line().decode(), CALL_20)
            self.assertTrue(link.ended.wait(10))
            self.assertTrue(link.lines.empty())
            self.assert_ends(bridge, [], 0, b"[tolvo-mcp] a line on standard input is longer than 64 MiB; ending\n")
        with self.subTest("from the gateway"):
            bridge, link = self.connected()
            bridge.write(CALL_20 + "\n")
            link.line()
            link.send(too_long)
            self.assert_ends(bridge, [link_loss(20, "Tolvo ended the connection" + LOST_TAIL)], 0,
                             b"[tolvo-mcp] a line from Tolvo is longer than 64 MiB\n" + ENDED_LOG)

    def test_closed_standard_output_ends_quietly(self):
        home = self.home()
        gateway = Gateway(home)
        proc = subprocess.Popen([str(MCP)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"HOME": str(home)})
        self.addCleanup(proc.kill)
        link = gateway.link()
        proc.stdout.close()
        proc.stdin.write((CALL_20 + "\n").encode())
        proc.stdin.flush()
        link.line()
        link.send(result(1))
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(proc.stderr.read(), b"")


class CommandLine(Case):
    def test_version_only_as_the_first_argument_exactly(self):
        cases = [
            (["--version"], True),
            (["--version", "ignored"], True),
            (["--VERSION"], False),
            (["x", "--version"], False),
            (["--version="], False),
        ]
        for args, version in cases:
            with self.subTest(args=args):
                home = self.home()
                gateway = Gateway(home)
                # "--version" needs no HOME and no desktop program; anything else starts the bridge.
                bridge = self.bridge(None if version else home, args)
                if version:
                    self.assertEqual(bridge.rest(), ["tolvo-mcp 0.1.0"])
                    self.assertEqual(bridge.wait(), 0)
                    self.assertTrue(gateway.links.empty())
                else:
                    gateway.link()  # connected at once: nothing launched, nothing logged
                    bridge.proc.stdin.close()
                    self.assertEqual(bridge.wait(), 0)
                    self.assertEqual(bridge.rest(), [])
                self.assertEqual(bridge.stderr(), b"")


class Launch(Case):
    def test_no_listener_starts_the_desktop_program_beside_it(self):
        root, home, bin_ = self.layout()
        path = self.fake_systemctl(root, '#!/bin/sh\necho "$@" > "$HOME/systemctl-args"\n'
                                         "printf 'DISPLAY=:42\\nXAUTHORITY=/tmp/xa\\nSECRET=1\\n'\n")
        gateway = Gateway(home, responder=answer, listen=False)
        gateway.leave_stale_socket()
        keep_r, keep_w = os.pipe()  # a descriptor of the agent client's that must not reach the desktop program
        self.addCleanup(os.close, keep_r)
        self.addCleanup(os.close, keep_w)
        bridge = self.bridge(home, program=bin_ / "tolvo-mcp", env={"PATH": path},
                             pass_fds=(keep_w,))
        bridge.write(ping(1) + "\n")  # waits in the pipe until the connection exists
        record = started(home)
        launched_at = time.monotonic()
        self.assertEqual(record["args"], "0\n")
        pid, session = record["session"].split()
        self.assertEqual(session, pid)  # its own session
        status = dict(line.split(":\t", 1) for line in record["status"].splitlines() if ":\t" in line)
        self.assertEqual(int(status["SigBlk"], 16), 0)
        # Nothing ignored, not even the SIGPIPE that tolvo-mcp and this test ignore (posix_spawn leaves glibc's own
        # signals 32 and 33 ignored, and every glibc program takes them over again).
        self.assertEqual(int(status["SigIgn"], 16) & 0x7FFFFFFF, 0)
        fds = dict(line.split(" ", 1) for line in record["fds"].splitlines())
        self.assertEqual([fds["0"], fds["1"], fds["2"]], ["/dev/null"] * 3)
        self.assertEqual([fd for fd in fds if int(fd) > 2], [])  # nothing of the agent client's, nor of the bridge's
        env = dict(line.split("=", 1) for line in record["env"].splitlines() if "=" in line)
        self.assertEqual((env.get("DISPLAY"), env.get("XAUTHORITY"), env.get("SECRET")), (":42", "/tmp/xa", None))
        self.assertEqual((home / "systemctl-args").read_text(), "--user show-environment\n")
        # The desktop program removes the stale socket and listens; the bridge connects at its next attempt.
        gateway.listen()
        link = gateway.link()
        self.assertLess(time.monotonic() - launched_at, 5)
        self.assertEqual(link.line().decode(), ping(1))
        self.assertEqual(bridge.line(), result(1))
        bridge.proc.stdin.close()
        self.assertEqual(bridge.wait(), 0)
        self.assertEqual(bridge.stderr(), b"[tolvo-mcp] starting %s\n" % str(bin_ / "tolvo-desktop").encode())

    def test_display_variables_and_the_session_query(self):
        # A display of its own goes on unchanged and systemctl is not asked; a systemctl that hangs holds the start
        # up for two seconds at most.
        for what, env, systemctl, display in [
            ("own display", {"DISPLAY": ":7"}, "#!/bin/sh\ntouch \"$HOME/systemctl-ran\"\n", ":7"),
            ("hanging systemctl", {}, "#!/bin/sh\nexec sleep 30\n", None),
            ("failing systemctl", {}, "#!/bin/sh\necho DISPLAY=:9\nexit 1\n", None),
        ]:
            with self.subTest(what):
                root, home, bin_ = self.layout()
                path = self.fake_systemctl(root, systemctl)
                began = time.monotonic()
                bridge = self.bridge(home, program=bin_ / "tolvo-mcp", env=dict(env, PATH=path))
                record = started(home)
                self.assertLess(time.monotonic() - began, 4)
                env_seen = dict(line.split("=", 1) for line in record["env"].splitlines() if "=" in line)
                self.assertEqual(env_seen.get("DISPLAY"), display)
                self.assertFalse((home / "systemctl-ran").exists())
                bridge.kill()

    def test_reached_through_a_link_starts_the_program_beside_the_real_file(self):
        root, home, bin_ = self.layout()
        elsewhere = root / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "tolvo-mcp").symlink_to(bin_ / "tolvo-mcp")
        script(elsewhere / "tolvo-desktop", "#!/bin/sh\ntouch \"$HOME/wrong-one\"\n")
        self.bridge(home, program=elsewhere / "tolvo-mcp", env={"DISPLAY": ":0"})
        started(home)
        self.assertFalse((home / "wrong-one").exists())

    def test_launch_failures_end_with_status_1(self):
        for what, desktop, mode, message in [
            ("no program beside it", None, 0,
             "Tolvo Desktop is not running and was not found next to tolvo-mcp in {bin}"),
            ("not executable", "#!/bin/sh\n", 0o644,
             "starting {bin}/tolvo-desktop\n[tolvo-mcp] starting {bin}/tolvo-desktop failed: Permission denied "
             "(os error 13)"),
        ]:
            with self.subTest(what):
                root, home, bin_ = self.layout(desktop=desktop, desktop_mode=mode)
                bridge = self.bridge(home, program=bin_ / "tolvo-mcp", env={"DISPLAY": ":0"})
                self.assertEqual(bridge.wait(), 1)
                self.assertEqual(bridge.rest(), [])
                self.assertEqual(bridge.stderr().decode(), "[tolvo-mcp] " + message.format(bin=bin_) + "\n")


INTERMEDIATE = """
import subprocess, sys, threading, time
# Starts tolvo-mcp from a thread that ends at once, as a client's worker thread may: that alone must not end it.
child = []
t = threading.Thread(target=lambda: child.append(subprocess.Popen([sys.argv[1]], stdout=subprocess.DEVNULL)))
t.start()
t.join()
print(child[0].pid, flush=True)
time.sleep(600)
"""


class ParentDeath(Case):
    def test_killed_parent_ends_the_bridge_while_its_input_stays_open(self):
        home = self.home()
        gateway = Gateway(home)
        parent = subprocess.Popen([sys.executable, "-c", INTERMEDIATE, str(MCP)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env={"HOME": str(home), "PATH": os.environ["PATH"]})
        self.addCleanup(parent.kill)
        pid = int(parent.stdout.readline())
        link = gateway.link()
        time.sleep(0.5)  # the thread that started it is long gone
        parent.stdin.write((ping(1) + "\n").encode())
        parent.stdin.flush()
        self.assertEqual(link.line().decode(), ping(1))
        os.kill(parent.pid, signal.SIGKILL)
        parent.wait()
        self.assertTrue(link.ended.wait(5), "tolvo-mcp outlived the process that started it")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not ended(pid):
            time.sleep(0.05)
        self.assertTrue(ended(pid))
        self.assertFalse(parent.stdin.closed)


def ended(pid):
    try:
        return Path("/proc/%d/stat" % pid).read_text().rsplit(") ", 1)[1].startswith("Z")
    except (FileNotFoundError, ProcessLookupError):
        return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
