"""Whole-program test harness: the real tolvo-desktop in its own X server, with a fixture web build.

A `Shell` lays out an install-shaped folder (bin/tolvo-desktop, share/tolvo-desktop/tolvo/ holding the fixture)
so the program finds the fixture as the web build that ships with it (with `install=True` in a folder of its own,
"install/", marked as one that updates itself, apart from HOME), gives it a fresh HOME, starts a private
Xvfb and a collector on 127.0.0.1. Fixture pages load "harness.js", which the harness writes into the build with the
collector's address: `report(name, value)` posts one finding, `done()` tells the harness the page is finished.
The collector also serves the files of fixtures/remote/ as pages of a remote (http) origin, and whatever a test
puts in `collector.served` (path -> (headers, body)); `collector.fetched` lists the paths it was asked for.
"""

import http.server
import json
import os
import random
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"


def executable(variable="TOLVO_DESKTOP_EXE"):
    exe = os.environ.get(variable)
    if not exe:
        raise SystemExit(variable + " is not set")
    return Path(exe)


class Collector(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, host="127.0.0.1"):
        self.reports = {}
        self.events = []  # every report in arrival order: (name, value)
        self.finished = threading.Event()
        self.lock = threading.Lock()
        self.served = {}
        self.fetched = []
        super().__init__((host, 0), CollectorHandler)

    @property
    def origin(self):
        return "http://%s:%d" % self.server_address[:2]


class CollectorHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        # Stored before the answer, so a page that awaited its report knows the test can see it.
        if self.path == "/report":
            item = json.loads(body.decode("utf-8"))
            with self.server.lock:
                self.server.reports[item["name"]] = item.get("value")
                self.server.events.append((item["name"], item.get("value")))
            if item["name"] == "done":
                self.server.finished.set()
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def do_GET(self):
        with self.server.lock:
            self.server.fetched.append(self.path)
        if self.path in self.server.served:
            headers, data = self.server.served[self.path]
            self.send_response(200)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        file = FIXTURES / "remote" / self.path.lstrip("/").split("?")[0]
        if not file.is_file():
            self.send_response(404)
            self.end_headers()
            return
        data = file.read_bytes().replace(b"{{COLLECTOR}}", self.server.origin.encode())
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


HARNESS_JS = """
window.__harness = %(origin)s;
// Reports travel on connections of their own and may overtake each other: done() is sent only once every report
// sent before it has arrived, so a test that wakes on done finds them all.
window.__pendingReports = new Set();
window.report = (name, value) => {
  const sent = fetch(window.__harness + "/report", {
    method: "POST", mode: "no-cors", body: JSON.stringify({ name, value }) });
  const forget = () => window.__pendingReports.delete(sent);
  window.__pendingReports.add(sent);
  sent.then(forget, forget);
  return sent;
};
window.done = async () => {
  await Promise.allSettled([...window.__pendingReports]);
  return window.report("done", true);
};
"""


class Shell:
    """One run of tolvo-desktop. Use as a context manager; everything it started is stopped on exit."""

    def __init__(self, fixture, env=None, web_build=True, program=None, install=False, prefix=None,
                 collector_host="127.0.0.1"):
        """prefix: a command the program runs under (such as an nsenter into another network namespace, which then
        needs a collector_host it can reach)."""
        self.fixture = fixture
        self.prefix = prefix or []
        self.collector_host = collector_host
        self.install = install
        self.program = program or executable()
        self.extra_env = env or {}
        self.web_build = web_build
        self.proc = None
        self.log_file = None
        self.xvfb = None
        self.cwd = None  # the program's working folder; the test's own when None

    def __enter__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tolvo-e2e-"))
        self.root = self.tmp / "install" if self.install else self.tmp
        (self.root / "bin").mkdir(parents=True)
        if self.install:
            (self.root / ".tolvo-desktop-install").write_text("")
        shutil.copy2(self.program, self.root / "bin" / "tolvo-desktop")
        self.build = self.root / "share" / "tolvo-desktop" / "tolvo"
        self.build.parent.mkdir(parents=True)
        self.collector = Collector(self.collector_host)
        threading.Thread(target=self.collector.serve_forever, daemon=True).start()
        if self.web_build:
            shutil.copytree(FIXTURES / self.fixture, self.build)
            (self.build / "harness.js").write_text(self.harness_js())
        self.home = self.tmp / "home"
        self.home.mkdir()
        self._start_xvfb()
        return self

    def _start_xvfb(self):
        # An explicit display number, never -displayfd's search: that search binds each number's socket before it
        # takes the number's lock, so a server starting beside ours unlinks our /tmp/.X11-unix socket, and the
        # sandboxed web process, which cannot reach the abstract socket, then finds no display. With a number
        # given, Xvfb takes the lock first and exits when another server holds it; the range lies above the ones
        # xvfb-run and -displayfd start from.
        for _ in range(50):
            number = random.randrange(1000, 30000)
            read_fd, write_fd = os.pipe()
            xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_fd), "-screen", "0", "1600x1200x24",
                 "-nolisten", "tcp", *self.xvfb_options()],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_fd)
            with os.fdopen(read_fd, "rb") as pipe:
                ready = pipe.readline()
            if ready.strip() == str(number).encode():
                self.xvfb = xvfb
                self.display = ":%d" % number
                return
            xvfb.wait()
        raise RuntimeError("Xvfb did not start")

    def xvfb_options(self):
        """Further options of the X server, for tests that need them."""
        return []

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "PIRL_", "TOLVO_", "WAYLAND", "DBUS_SESSION"))}
        env.update({"HOME": str(self.home), "DISPLAY": self.display, "GDK_BACKEND": "x11"})
        env.update(self.extra_env)
        return {k: v for k, v in env.items() if v is not None}

    def start(self):
        self.log_file = open(self.tmp / "stderr.log", "ab")
        command = self.prefix + [str(self.root / "bin" / "tolvo-desktop")]
        if os.environ.get("TOLVO_E2E_GDB"):  # a debugging aid: backtraces of a crash land in the log
            command = ["gdb", "-q", "-batch", "-ex", "run", "-ex", "thread apply all bt 30", "--args"] + command
        self.proc = subprocess.Popen(command, env=self.environment(), cwd=self.cwd,
                                     stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        return self

    def wait_done(self, timeout=60):
        """Waits for the page's done(); fails early when the program exits."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.collector.finished.wait(0.2):
                return self.collector.reports
            if self.proc.poll() is not None:
                raise AssertionError("tolvo-desktop exited with %s:\n%s" % (self.proc.returncode, self.log()))
        raise AssertionError("the fixture did not finish within %ss:\n%s" % (timeout, self.log()))

    def wait_report(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.collector.lock:
                if name in self.collector.reports:
                    return self.collector.reports[name]
            time.sleep(0.1)
        raise AssertionError("no report %r within %ss:\n%s" % (name, timeout, self.log()))

    def wait_for(self, predicate, what, timeout=30):
        """Waits until predicate(events) is true."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.collector.lock:
                if predicate(list(self.collector.events)):
                    return
            if self.proc.poll() is not None:
                raise AssertionError("tolvo-desktop exited with %s:\n%s" % (self.proc.returncode, self.log()))
            time.sleep(0.1)
        raise AssertionError("%s did not happen within %ss:\n%s" % (what, timeout, self.log()))

    def harness_js(self):
        return HARNESS_JS % {"origin": json.dumps(self.collector.origin)}

    def stop(self):
        """Ends the program, keeping everything else for a next start."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            self.log_file.close()
            self.proc = None

    def kill(self):
        """Ends the program with SIGKILL, as a power cut would: nothing of it runs after this."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log_file.close()
        self.proc = None

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout)

    def log(self):
        if self.log_file and not self.log_file.closed:
            self.log_file.flush()
        return (self.tmp / "stderr.log").read_text("utf-8", "replace")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                              capture_output=True, text=True, timeout=20)

    def __exit__(self, *exc):
        self.stop()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        self.collector.shutdown()
        self.collector.server_close()
        if exc[0] is None or not os.environ.get("TOLVO_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False
