"""Start-up benchmark: process start to the page's first script, tolvo-desktop against a bare window.

Both programs show the same page (fixture/index.html) from their own custom scheme, in one private Xvfb, each run
with a fresh HOME. Runs alternate between the two programs (and swap which goes first every round) so a drift of
the machine touches both alike. One untimed warm-up run of each comes first, so neither pays for a cold disk cache.

The time is taken as: t0 = the wall clock just before the spawn; t1 = performance.timeOrigin + performance.now()
that the page's first inline script reports, which is the wall-clock time at which that script runs (the web
process and this runner read the same clock). That leaves out the report's own way to the collector (the network
process opening its first HTTP connection), which is not start-up work. WebKit gives that time in whole
milliseconds, well below the start-up times measured.

Usage: run.py --tolvo PATH --bare PATH [--runs N]
"""

import argparse
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree, as the e2e tests do
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
GOAL = 1.3
TIMEOUT = 60


def once(bench, argv):
    bench.reset()
    t0 = time.time() * 1000
    with bench.run(argv) as run:
        _, t1 = run.wait_report(["first_script"], TIMEOUT)
    return t1 - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--runs", type=int, default=10, help="timed runs of each program (default 10)")
    args = parser.parse_args()
    if not 1 <= args.runs <= 1000:
        parser.error("--runs must be between 1 and 1000")

    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE / "fixture")
        bare = str(Path(args.bare).resolve())
        programs = {"tolvo-desktop": [str(bench.install(args.tolvo, page))], "bare window": [bare, str(page)]}
        times = {name: [] for name in programs}
        for name, argv in programs.items():
            once(bench, argv)
        for i in range(args.runs):
            for name in (list(programs) if i % 2 == 0 else list(reversed(programs))):
                times[name].append(once(bench, programs[name]))

    print("start-up, process start to the page's first script (%d runs each, ms):" % args.runs)
    for name, values in times.items():
        print("  %-14s median %7.1f   p90 %7.1f   min %7.1f   max %7.1f"
              % (name, benchlib.median(values), benchlib.percentile(values, 90), min(values), max(values)))
    ratio = benchlib.median(times["tolvo-desktop"]) / benchlib.median(times["bare window"])
    print("  ratio of medians %.2f (goal: at most %.1f) -> %s" % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))


if __name__ == "__main__":
    main()
