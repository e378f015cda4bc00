"""The real tolvo-mcp against a stand-in for Tolvo's agent gateway: a Unix socket server in a temporary HOME.

`Gateway` listens on "$HOME/.local/share/<bundle id>/agent.sock" in a folder of the mode it is given and hands
each accepted connection out as a `Link`: every line the bridge sends is queued, and the test answers by hand or
lets `answer` reply the way the gateway does (one response per request with the request's id unchanged, -32700
for a line that is not JSON, an array for a batch, nothing for a notification). `Bridge` runs tolvo-mcp with
pipes on its three streams and a reader thread on standard output. `install_bin` lays out a bin/ folder that holds
a copy of tolvo-mcp beside a stub tolvo-desktop, for the start-up paths that launch the desktop program.
"""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from harness import executable

MCP = executable("TOLVO_MCP_EXE")
BUNDLE_ID = os.environ.get("TOLVO_BUNDLE_ID") or "app.tolvo.desktop"
LOST_TAIL = " before the answer arrived. The call may or may not have run; check the current state before retrying."
ENDED_LOG = b"[tolvo-mcp] Tolvo ended the connection (disconnected by the user, agent access switched off, or Tolvo quit)\n"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def link_loss(id_, message):
    """The bridge's own answer to a pending request, byte for byte."""
    return compact({"error": {"code": -32603, "message": "Tolvo Desktop: " + message}, "id": id_, "jsonrpc": "2.0"})


def support_folder(home):
    return Path(home) / ".local" / "share" / BUNDLE_ID


class Link:
    """One accepted connection: the lines the bridge sent, in order, and a way to write back."""

    def __init__(self, conn, responder):
        self.conn = conn
        self.lines = queue.Queue()
        self.responder = responder
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended.set()
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self.lines.put(line)
                if self.responder:
                    for answer in self.responder(line):
                        self.send(answer)

    def line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def send(self, text):
        self.conn.sendall(text.encode() + b"\n" if isinstance(text, str) else text)

    def close(self):
        self.conn.shutdown(socket.SHUT_RDWR)  # close() alone waits for the reader thread's recv to return
        self.conn.close()


def answer(line, results=None, hold=()):
    """What the gateway answers to one line; `results` maps methods to results (default {}), `hold` names methods
    that get no answer (a call still running)."""
    results = results or {}

    def reply(message):
        if not isinstance(message, dict) or "method" not in message or "id" not in message:
            return None
        if message["method"] in hold:
            return None
        return {"jsonrpc": "2.0", "id": message["id"], "result": results.get(message["method"], {})}

    try:
        message = json.loads(line)
    except ValueError:
        return [compact({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})]
    if isinstance(message, list):
        replies = [r for r in map(reply, message) if r]
        return [compact(replies)] if replies else []
    r = reply(message)
    return [compact(r)] if r else []


class Gateway:
    def __init__(self, home, mode=0o700, responder=None, listen=True):
        self.folder = support_folder(home)
        self.folder.mkdir(parents=True, exist_ok=True)
        os.chmod(self.folder, mode)
        self.path = self.folder / "agent.sock"
        self.responder = responder
        self.links = queue.Queue()
        self.server = None
        if listen:
            self.listen()

    def listen(self):
        if self.path.exists():
            self.path.unlink()  # the stale socket, as the desktop program removes it
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(self.path))
        self.server.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()

    def leave_stale_socket(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(str(self.path))
        stale.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.links.put(Link(conn, self.responder))

    def link(self, timeout=10):
        return self.links.get(timeout=timeout)

    def close(self):
        if self.server:
            self.server.close()


class Bridge:
    """tolvo-mcp as an agent client runs it: its standard streams on pipes, a cut-down environment."""

    def __init__(self, home, args=(), program=MCP, env=None, **popen):
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if home is not None:
            environment["HOME"] = str(home)
        environment.update(env or {})
        self.proc = subprocess.Popen([str(program), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=environment, **popen)
        self.out = queue.Queue()
        threading.Thread(target=self._read_out, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.out.put(line)
        self.out.put(None)

    def write(self, data):
        self.proc.stdin.write(data.encode() if isinstance(data, str) else data)
        self.proc.stdin.flush()

    def line(self, timeout=10):
        """One line of standard output without its line feed; None at the end."""
        line = self.out.get(timeout=timeout)
        return None if line is None else line.rstrip(b"\n").decode()

    def rest(self, timeout=15):
        """Every further line of standard output, up to its end."""
        lines = []
        while (line := self.line(timeout)) is not None:
            lines.append(line)
        return lines

    def wait(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        return self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


STUB_DESKTOP = """#!/bin/sh
# Stands in for tolvo-desktop: records how it was started, then ends. The shell reads its signal state with builtins
# only (it blocks every signal while it waits for a child), then becomes Python for the rest, since the shell's
# own redirections would show as descriptors.
out="$HOME/started.$$"
mkdir "$out.tmp"
while IFS= read -r line; do echo "$line"; done < /proc/$$/status > "$out.tmp/status"
exec "$(dirname "$0")/record.py" "$out" "$#"
"""

RECORD = """#!%s
import os, sys
out, args = sys.argv[1], sys.argv[2]
fds = []
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        fds.append(fd + " " + os.readlink("/proc/self/fd/" + fd) + "\\n")
    except OSError:
        pass  # the descriptor of the listing itself
record = {"args": args + "\\n", "fds": "".join(fds), "session": "%%d %%d\\n" %% (os.getpid(), os.getsid(0)),
          "env": "".join(k + "=" + v + "\\n" for k, v in os.environ.items())}
for name, text in record.items():
    with open(os.path.join(out + ".tmp", name), "w") as f:
        f.write(text)
os.rename(out + ".tmp", out)
""" % sys.executable


def script(path, text, mode=0o755):
    path.write_text(text)
    os.chmod(path, mode)


def install_bin(root, desktop=STUB_DESKTOP, desktop_mode=0o755):
    """root/bin/ with a copy of tolvo-mcp and, unless `desktop` is None, a stub named tolvo-desktop."""
    bin_ = Path(root) / "bin"
    bin_.mkdir()
    shutil.copy2(MCP, bin_ / "tolvo-mcp")
    script(bin_ / "record.py", RECORD)
    if desktop is not None:
        script(bin_ / "tolvo-desktop", desktop, desktop_mode)
    return bin_


def started(home, timeout=10):
    """The record of the stub tolvo-desktop once it has run: {file name: text}."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [p for p in Path(home).glob("started.*") if not p.name.endswith(".tmp")]
        if found:
            return {f.name: f.read_text() for f in found[0].iterdir()}
        time.sleep(0.05)
    raise AssertionError("tolvo-desktop was not started")


def temp_home():
    return Path(tempfile.mkdtemp(prefix="tolvo-mcp-e2e-"))
