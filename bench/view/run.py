"""Capture benchmark: capture_view of a 1280 × 800 region with two overlays, against a bare program taking the same
snapshots.

  shell  tolvo-desktop with fixture/index.html: two tiles on the collector (127.0.0.1) refuse framing, so two
         native overlays of 400 × 300 lie over the page; the page times `capture_view` of the region 0, 0,
         1280 × 800 through the IPC (the raw answer: the composite is the page's own canvas work);
  floor  bench_view_floor (view_floor.cpp): a bare window with the same page, two web views of 400 × 300 over it
         at the same places, each round the main view's snapshot cut to the region and encoded, both overlays'
         snapshots encoded, all three in base64.
Runs of the two alternate, --rounds of each, and their calls are pooled. Prints p50 and p99 of both and the ratio
of the p50s. Goal: the shell at most 1.3 times the floor at p50.

Usage: run.py --tolvo PATH --floor PATH [--calls N] [--rounds R]
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
GOAL = 1.3
TIMEOUT = 600
TILE = b"<!doctype html><html><body style='margin:0;background:#f0f'><h1>tile</h1></body></html>"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--floor", required=True, help="the bench_view_floor executable")
    parser.add_argument("--calls", type=int, default=50, help="timed captures of each side per run (default 50)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side (default 3)")
    args = parser.parse_args()
    times = {"shell": [], "floor": []}
    sizes = {}
    with benchlib.Bench() as bench:
        for name in ("a", "b"):
            bench.collector.served["/tile-" + name] = ({"Content-Type": "text/html", "X-Frame-Options": "DENY"},
                                                       TILE)
        page = bench.page_folder("page", HERE / "fixture", "window.benchCalls = %d;\n" % args.calls)
        # The floor shows the same page from the collector, where its tiles stay empty as refused frames do.
        bench.collector.served["/main"] = ({"Content-Type": "text/html"}, (page / "index.html").read_bytes())
        bench.collector.served["/harness.js"] = ({"Content-Type": "text/javascript"},
                                                 b"window.__harness = '';window.report = () => {};")
        shell = [str(bench.install(args.tolvo, page))]
        for i in range(args.rounds):
            for side in (("shell", "floor") if i % 2 == 0 else ("floor", "shell")):
                if side == "shell":
                    result = bench.page_result(shell, TIMEOUT)
                    if result["overlays"] != 2:
                        raise RuntimeError("the capture held %s overlays, not 2" % result["overlays"])
                else:
                    with bench.run([str(Path(args.floor).resolve()), bench.collector.origin + "/main",
                                    bench.collector.origin + "/tile-a", str(args.calls)]) as run:
                        run.proc.wait(TIMEOUT)
                        result = json.loads(run.output().strip().splitlines()[-1])
                times[side].extend(result["times"])
                sizes[side] = result["base64Bytes"]
    print("capture_view of 1280 x 800 with two overlays, %d calls of each side over %d runs (ms):"
          % (args.calls * args.rounds, args.rounds))
    p50 = {}
    for side in ("shell", "floor"):
        p50[side] = benchlib.percentile(times[side], 50)
        print("  %-5s p50 %.2f   p99 %.2f   base64 per capture %d bytes"
              % (side, p50[side], benchlib.percentile(times[side], 99), sizes[side]))
    ratio = p50["shell"] / p50["floor"]
    print("  shell/floor at p50 %.2f (goal: at most %.1f) -> %s" % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    print("  load averages (1, 5, 15 min): %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
