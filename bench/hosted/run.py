"""Hosted-applications benchmark: a hosted page's assets through the page's serve function, against the same assets
from files through the content scheme, and the program's threads while requests are pending.

One tolvo-desktop shows fixture/index.html, which frames the same page.html twice:
  floor   tolvo://app/page.html, whose assets/<i>.bin are files of the build, served by the content scheme;
  hosted  tolvoapp://app-bench-x/page.html, every request handed to the main page (__tolvoNativeHostedServe
          answers from memory, with the same bytes) and answered through hosted_respond.
In each round each frame loads all assets (200 of 4 KiB by default) at once ("parallel", a page loading its
assets) and then one after the other ("sequential"), timed in the frame; the sides alternate which goes first.
Rounds are pooled over a few runs of the program, each with a fresh HOME.

Then the hosted frame starts requests that the page never answers, in steps up to 500, and the runner counts the
threads of the tolvo-desktop process (/proc/<pid>/task) at each step, before the 30-second time-out ends them.

Run it under `chrt -f 20` on a shared machine: other builders' load then stays out of the latency numbers.

Usage: run.py --tolvo PATH [--runs N] [--rounds R] [--assets N] [--size BYTES]
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree, as the e2e tests do
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
GOAL = 2.5
TIMEOUT = 600
PENDING = [50, 500]


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def measure(bench, exe):
    """One run of the program: the page's "result" and the thread counts at each pending step."""
    bench.reset()
    counts = {}
    with bench.run([str(exe)]) as run:
        run.wait_report(["result", "error"], TIMEOUT)
        for step in [0] + PENDING:
            name, value = run.wait_report(["pending-%d" % step, "error"], TIMEOUT)
            if name == "error":
                break
            time.sleep(0.5)  # the page waits a little longer than this before its next step
            counts[step] = (value, threads(run.proc.pid))
        run.wait_report(["done", "error"], TIMEOUT)
    reports = bench.collector.reports
    if "error" in reports:
        raise RuntimeError("the page failed: %s" % reports["error"])
    return reports["result"], counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--runs", type=int, default=3, help="runs of the program the rounds are pooled over (3)")
    parser.add_argument("--rounds", type=int, default=30, help="timed rounds of each side per run (30)")
    parser.add_argument("--assets", type=int, default=200, help="assets a round loads (200)")
    parser.add_argument("--size", type=int, default=4096, help="bytes of each asset (4096)")
    args = parser.parse_args()
    if not (1 <= args.runs <= 20 and 1 <= args.rounds <= 1000 and 1 <= args.assets <= 5000 and 1 <= args.size):
        parser.error("need 1 <= runs <= 20, 1 <= rounds <= 1000, 1 <= assets <= 5000, size >= 1")

    load_before = os.getloadavg()
    pooled = {"floor": {"parallel": [], "sequential": []}, "hosted": {"parallel": [], "sequential": []}}
    thread_counts = []
    warmup = 3
    with benchlib.Bench() as bench:
        config = {"assets": args.assets, "size": args.size, "warmup": warmup, "rounds": args.rounds,
                  "pending": PENDING, "settle": 1500}
        page = bench.page_folder("page", HERE / "fixture", "")
        (page / "config.js").write_text("window.benchConfig = %s;\n" % json.dumps(config), "utf-8")
        (page / "assets").mkdir()
        for i in range(args.assets):
            (page / "assets" / ("%d.bin" % i)).write_bytes(os.urandom(args.size))
        exe = bench.install(args.tolvo, page)
        for _ in range(args.runs):
            result, counts = measure(bench, exe)
            expected = 1 + 2 * args.assets * (warmup + args.rounds)
            if result["servedInRounds"] != expected:
                raise RuntimeError("the serve function saw %d requests, not %d" % (result["servedInRounds"], expected))
            for side in pooled:
                for kind in pooled[side]:
                    pooled[side][kind] += result[side][kind]
            thread_counts.append(counts)
    load_after = os.getloadavg()

    print("Hosted assets: %d of %d bytes a round, %d rounds of each side over %d runs (ms, timed in the frame):"
          % (args.assets, args.size, args.rounds * args.runs, args.runs))
    p50 = {}
    for kind in ("parallel", "sequential"):
        for side in ("floor", "hosted"):
            times = pooled[side][kind]
            p50[side, kind] = benchlib.percentile(times, 50)
            print("  %-10s %-6s p50 %8.1f   p90 %8.1f   per asset at p50 %.3f"
                  % (kind, side, p50[side, kind], benchlib.percentile(times, 90), p50[side, kind] / args.assets))
        ratio = p50["hosted", kind] / p50["floor", kind]
        goal = " (goal: at most %.1f) -> %s" % (GOAL, "met" if ratio <= GOAL else "NOT met") if kind == "parallel" else ""
        print("  %-10s ratio hosted/floor at p50: %.2f%s" % (kind, ratio, goal))
    print("Threads of tolvo-desktop with requests pending (pending: threads), per run:")
    for counts in thread_counts:
        print("  " + ",   ".join("%d: %d" % (asked, n) for asked, n in counts.values()))
    grows = any(c[max(PENDING)][1] > c[0][1] + 2 for c in thread_counts)
    print("  -> %s" % ("grows with the pending requests" if grows else "does not grow with the pending requests"))
    print("Load average (1, 5, 15 min) before %.1f %.1f %.1f, after %.1f %.1f %.1f, on %d processors"
          % (load_before + load_after + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
