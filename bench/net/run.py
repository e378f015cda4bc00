"""Network benchmark: the page's fetches through the shell and its socket reads, each against its floor.

1. Fetches. tolvo-desktop's page (fixture/bench.js) GETs a 1 KiB and a 16 MiB body from two HTTP servers on
   127.0.0.1 that serve the same bytes: one sends no CORS headers, so the web view refuses it and the fetch patch
   makes every request through the shell (net_fetch, one frame back), the other allows the page, so the web view
   fetches it itself. The calls alternate, --small-calls and --big-calls of each, after a warm-up; both sides read
   the whole body with arrayBuffer(). Goal: the shell at most 1.5 times the web view at p50, for either size.
2. Memory. While the 16 MiB fetches run, the peak resident memory of the tolvo-desktop process (its VmHWM, reset
   with clear_refs just before) less its resident memory at that moment: what the shell holds for a body on its
   way to the page (the web view's own fetches run in its network process and add nothing here). Goal: at most
   twice the body.
3. Socket reads. The same page reads a socket with netSockets.read, --read-calls times, from a server that keeps
   writing to it. A read answers what the kernel has waiting, at most 64 KiB; only the reads that answered the full
   65,537 bytes (status byte and 64 KiB) count, the others are shown apart. The floor is bench/ipc's: the bare
   window answers the same request on its "benchipc" scheme with a canned reply of the same 65,537 bytes, and the
   page decodes it the way netSockets.read does. Goal: at most 1.3 times the floor at p50.
The floor runs also time a canned answer as large as the shell's answer frame to a 16 MiB GET: what carrying it to
the page costs on its own, whoever fetched it.

Runs alternate (--rounds of each program, changing which goes first), each with a fresh HOME; the timed calls of
all rounds are pooled. The load average is printed before and after, since other work on the machine moves the
numbers; running the whole benchmark under `chrt -f 20` keeps most of it out.

Usage: run.py --tolvo PATH --bare PATH [--rounds R] [--small-calls N] [--big-calls N] [--read-calls N]
"""

import argparse
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree, as the e2e tests do
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
FETCH_GOAL = 1.5
MEMORY_GOAL = 2.0
READ_GOAL = 1.3
TIMEOUT = 600
BIG = 16 << 20
BIG_FRAME = BIG + 100  # the answer frame of a 16 MiB GET: its head (about 100 bytes here) and the body
BODIES = {"/1k": bytes(range(256)) * 4, "/16m": os.urandom(BIG)}


class BodyServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, cors):
        self.cors = cors
        super().__init__(("127.0.0.1", 0), BodyHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class BodyHandler(benchlib.KeepAliveHandler):
    def do_GET(self):
        body = BODIES.get(self.path)
        head = "HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n%s\r\n" % (
            "200 OK" if body is not None else "404 Not Found", len(body or b""),
            "Access-Control-Allow-Origin: *\r\n" if self.server.cors else "")
        self.wfile.write(head.encode() + (body or b""))


class FullSocket:
    """Accepts connections and keeps writing to each, so a read always finds 64 KiB waiting."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.feed, args=(connection,), daemon=True).start()

    @staticmethod
    def feed(connection):
        block = bytes(range(256)) * 1024
        try:
            while True:
                connection.sendall(block)
        except OSError:
            connection.close()


def page_run(bench, argv, web_build, config, watch_memory):
    """The page's "result", and the memory growth during its 16 MiB shell fetches when `watch_memory`."""
    (web_build / "config.js").write_text("window.benchConfig = %s;\n" % json.dumps(config), "utf-8")
    bench.reset()
    growth = None
    with bench.run(argv) as run:
        if watch_memory:
            run.wait_report(["mem-start", "error"], TIMEOUT)
            baseline = benchlib.proc_status(run.proc.pid, "VmRSS")
            Path("/proc/%d/clear_refs" % run.proc.pid).write_text("5")  # VmHWM starts again from VmRSS
            run.wait_report(["mem-end", "error"], TIMEOUT)
            growth = benchlib.proc_status(run.proc.pid, "VmHWM") - baseline
        run.wait_report(["done"], TIMEOUT)
    reports = bench.collector.reports
    if "error" in reports or "result" not in reports:
        raise RuntimeError("the page failed in %s: %s" % (argv[0], reports.get("error")))
    return reports["result"], growth


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each program (default 3)")
    parser.add_argument("--small-calls", type=int, default=300, help="1 KiB GETs of each side per run (300)")
    parser.add_argument("--big-calls", type=int, default=10, help="16 MiB GETs of each side per run (10)")
    parser.add_argument("--read-calls", type=int, default=500, help="64 KiB socket reads per run (500)")
    args = parser.parse_args()

    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    no_cors, cors, full = BodyServer(False), BodyServer(True), FullSocket()
    config = {"noCors": no_cors.origin, "cors": cors.origin, "socketPort": full.port, "warmup": 20,
              "smallCalls": args.small_calls, "bigCalls": args.big_calls, "bigBytes": BIG,
              "readCalls": args.read_calls, "bigFrameBytes": BIG_FRAME}
    shell_runs, floor_runs, growths = [], [], []
    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE / "fixture")
        (page / "read.frame").write_bytes(b"\x01" + bytes(range(256)) * 256)
        (page / "big.frame").write_bytes(BODIES["/16m"] + bytes(BIG_FRAME - BIG))
        tolvo = bench.install(args.tolvo, page)
        shell_build = tolvo.parent.parent / "share" / "tolvo-desktop" / "tolvo"
        sides = {"shell": lambda: page_run(bench, [str(tolvo)], shell_build, config, True),
                 "floor": lambda: page_run(bench, [str(Path(args.bare).resolve()), str(page)], page, config, False)}
        for i in range(args.rounds):
            for label in (["shell", "floor"] if i % 2 == 0 else ["floor", "shell"]):
                result, growth = sides[label]()
                (shell_runs if label == "shell" else floor_runs).append(result)
                if growth is not None:
                    growths.append(growth)

    pooled = lambda runs, *keys: [t for r in runs for t in (r[keys[0]][keys[1]] if len(keys) == 2 else r[keys[0]])]
    p50 = lambda values: benchlib.percentile(values, 50)
    p90 = lambda values: benchlib.percentile(values, 90)
    verdict = lambda ratio, goal: "met" if ratio <= goal else "NOT met"

    print("network benchmark, %d runs of each program (ms)" % args.rounds)
    for size, key, calls in (("1 KiB", "small", args.small_calls), ("16 MiB", "large", args.big_calls)):
        shell_t, web_t = pooled(shell_runs, key, "shell"), pooled(shell_runs, key, "web")
        ratio = p50(shell_t) / p50(web_t)
        print("  GET %-6s through the shell p50 %8.3f p90 %8.3f | the web view's own fetch p50 %8.3f p90 %8.3f"
              % (size, p50(shell_t), p90(shell_t), p50(web_t), p90(web_t)))
        print("             ratio at p50 %.2f (goal: at most %.1f) -> %s   [%d calls of each]"
              % (ratio, FETCH_GOAL, verdict(ratio, FETCH_GOAL), len(shell_t)))
        if key == "large":
            carry = [t for r in floor_runs for t in r["big"]]
            print("             of which carrying the answer: the bare window answering 16 MiB p50 %8.3f p90 %8.3f"
                  % (p50(carry), p90(carry)))
    worst = max(growths)
    print("  memory of tolvo-desktop during the 16 MiB fetches: %s MiB over its resident size (per run), body 16 MiB"
          % ", ".join("%.1f" % (g / 2**20) for g in growths))
    print("             worst %.2f times the body (goal: at most %.1f) -> %s"
          % (worst / BIG, MEMORY_GOAL, verdict(worst / BIG, MEMORY_GOAL)))
    pairs = [(t, s) for r in shell_runs for t, s in zip(r["read"]["times"], r["read"]["sizes"])]
    reads = [t for t, s in pairs if s == 65536]
    floor = pooled(floor_runs, "read", "times")
    ratio = p50(reads) / p50(floor)
    print("  64 KiB netSockets.read p50 %.3f p90 %.3f | bare round trip answering 64 KiB p50 %.3f p90 %.3f"
          % (p50(reads), p90(reads), p50(floor), p90(floor)))
    print("             ratio at p50 %.2f (goal: at most %.1f) -> %s   [%d full reads of %d; the others, which found"
          " less waiting, p50 %.3f]" % (ratio, READ_GOAL, verdict(ratio, READ_GOAL), len(reads), len(pairs),
                                       p50([t for t, s in pairs if s != 65536] or [0])))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
