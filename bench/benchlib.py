"""What the benchmark runners share: one private X server, the collector, install folders and program runs, and
the request handler of their loopback HTTP servers.

It reuses the whole-program test harness (tests/e2e/harness.py) for the X server, the collector and the page-side
report()/done() script, so the benchmarks run the programs exactly as the tests do: the same cleaned environment,
a fresh HOME for every run, each program in its own process group, killed with that group after the run.
Everything a Bench started is stopped when it exits, on failure too.
"""

import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402


class KeepAliveHandler(http.server.BaseHTTPRequestHandler):
    """A quiet handler of a benchmark's loopback server: keep-alive HTTP/1.1, as the clients pool their connections,
    and no delay on its writes, so that neither client ever waits on a delayed ACK (a head and its body leave in one
    write)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def proc_status(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM) in bytes."""
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no %s for %d" % (field, pid))


def percentile(values, p):
    """The nearest-rank percentile: a value that was measured, never one interpolated between two."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def median(values):
    return statistics.median(values)


def wait_file(path, run, timeout=60):
    """Waits until `path` exists (a program's socket); fails when the program exits first."""
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline or run.proc.poll() is not None:
            raise RuntimeError("no socket at %s:\n%s" % (path, run.output()))
        time.sleep(0.05)


def client(argv, timeout=600):
    """Runs a timing client to its end and returns the JSON object it prints."""
    done = subprocess.run(argv, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("the client failed: %s" % done.stderr.decode()[-2000:])
    return json.loads(done.stdout)


class Bench:
    """A private Xvfb and a collector on 127.0.0.1 for the whole benchmark. Use as a context manager."""

    # The harness's Shell keeps its display and environment rules in these two methods; a Bench holds the same
    # attributes they read (xvfb, display, home, extra_env), so it borrows them (and the X server's options) rather
    # than copy them.
    _start_xvfb = harness.Shell._start_xvfb
    xvfb_options = harness.Shell.xvfb_options
    environment = harness.Shell.environment

    def __init__(self):
        self.xvfb = None
        self.collector = None
        self.home = None
        self.extra_env = {}

    def __enter__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tolvo-bench-"))
        try:
            self.collector = harness.Collector()
            threading.Thread(target=self.collector.serve_forever, daemon=True).start()
            self._start_xvfb()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        if self.collector:
            self.collector.shutdown()
            self.collector.server_close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def page_folder(self, name, fixture, harness_js=""):
        """A copy of a fixture with the collector's address in place of {{COLLECTOR}}, plus harness.js and the
        pages' shared scripts (page/)."""
        folder = self.tmp / name
        shutil.copytree(fixture, folder)
        for script in (Path(__file__).resolve().parent / "page").glob("*.js"):
            shutil.copy2(script, folder / script.name)
        for file in folder.rglob("*"):
            if file.suffix in (".html", ".js"):
                file.write_text(file.read_text("utf-8").replace("{{COLLECTOR}}", self.collector.origin), "utf-8")
        script = harness.HARNESS_JS % {"origin": json.dumps(self.collector.origin)} + harness_js
        (folder / "harness.js").write_text(script, "utf-8")
        return folder

    def install(self, tolvo_exe, page_folder):
        """An install-shaped folder (bin/tolvo-desktop, share/tolvo-desktop/tolvo/) whose web build is page_folder."""
        root = self.tmp / "install"
        (root / "bin").mkdir(parents=True)
        shutil.copy2(tolvo_exe, root / "bin" / "tolvo-desktop")
        shutil.copytree(page_folder, root / "share" / "tolvo-desktop" / "tolvo")
        return root / "bin" / "tolvo-desktop"

    def reset(self):
        with self.collector.lock:
            self.collector.reports.clear()
        self.collector.finished.clear()

    def page_result(self, argv, timeout):
        """One run of argv whose page reports "result" (or "error") and then done(); waits for done(), so no report
        is cut off by the kill, and gives the result."""
        self.reset()
        with self.run(argv) as run:
            run.wait_report(["done"], timeout)
        reports = self.collector.reports
        if "error" in reports or "result" not in reports:
            raise RuntimeError("the page failed in %s: %s" % (argv[0], reports.get("error")))
        return reports["result"]

    def run(self, argv):
        """Starts argv with a fresh HOME in its own process group; the Run is a context manager that kills it."""
        self.home = Path(tempfile.mkdtemp(prefix="home-", dir=self.tmp))
        return Run(argv, self.environment(), self.home, self.collector)


class Run:
    def __init__(self, argv, env, home, collector):
        self.argv, self.env, self.home, self.collector = argv, env, home, collector
        self.proc = None

    def __enter__(self):
        self.log = open(self.home / "output.log", "wb")
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        return self

    def wait_report(self, names, timeout):
        """The first of the reports `names` to arrive, as (name, value); fails when the program exits first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.collector.lock:
                for name in names:
                    if name in self.collector.reports:
                        return name, self.collector.reports[name]
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited with %s:\n%s" % (self.argv[0], self.proc.returncode, self.output()))
            time.sleep(0.002)
        raise RuntimeError("no report from %s within %ss:\n%s" % (self.argv[0], timeout, self.output()))

    def output(self):
        self.log.flush()
        return (self.home / "output.log").read_text("utf-8", "replace")[-4000:]

    def __exit__(self, *exc):
        # The web and network processes share the program's process group, so they go with it.
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
        self._wait_group_gone()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
        return False

    def _wait_group_gone(self):
        """Waits until no process of the group is left, so one run never overlaps the next."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.01)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
