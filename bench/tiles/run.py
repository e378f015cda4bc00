"""Web tiles benchmark: the layout round trip that moves four overlays, and the page's measuring tick.

tolvo-desktop loads a page with eight tile iframes on the collector (127.0.0.1), four of them refused framing
(X-Frame-Options DENY), so four native overlays lie over them. The page (fixture/bench.js) times
  layout  web_tiles_layout with a changed layout, whose apply moves the four overlays (the moves carried to the
          main thread together), against web_updates_info, the bare round trip, interleaved call by call;
  tick    the tiles part's measuring tick while the page scrolls one step per frame for 300 frames.
Goals: layout p50 at most 3 times the bare p50; tick p99 at most 2 ms of the 16.7 ms frame.
Run it under `chrt -f 20` on a shared machine to keep other load out of the latencies.

Usage: run.py --tolvo PATH [--calls N]
"""

import argparse
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
PAGE = b"<!doctype html><html><body style='margin:0;background:#f0f'>tile</body></html>"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--calls", type=int, default=300, help="timed calls of each command (default 300)")
    parser.add_argument("--timeout", type=int, default=300, help="seconds the page may take (default 300)")
    args = parser.parse_args()
    with benchlib.Bench() as bench:
        for i in range(8):  # one address a tile, so each has a probe of its own
            refused = {"X-Frame-Options": "DENY"} if i < 4 else {}
            bench.collector.served["/%s%d" % ("deny" if i < 4 else "ok", i)] = (
                {"Content-Type": "text/html", **refused}, PAGE)
        page = bench.page_folder("page", HERE / "fixture", "window.benchCalls = %d;\n" % args.calls)
        with bench.run([str(bench.install(args.tolvo, page))]) as run:
            run.wait_report(["done"], args.timeout)
        reports = bench.collector.reports
        if "error" in reports or "result" not in reports:
            raise SystemExit("the page failed: %s" % reports.get("error"))
        result = reports["result"]
    p = benchlib.percentile
    layout, bare, ticks = result["layout"], result["bare"], result["ticks"]
    print("Web tiles, 8 tiles of which %d overlays; load average %.1f on %d processors (ms):"
          % (result["marked"], os.getloadavg()[0], os.cpu_count()))
    print("  web_tiles_layout (moves 4 overlays)  p50 %.3f  p99 %.3f  (%d calls)" % (p(layout, 50), p(layout, 99),
                                                                                    len(layout)))
    print("  web_updates_info (bare round trip)   p50 %.3f  p99 %.3f" % (p(bare, 50), p(bare, 99)))
    ratio = p(layout, 50) / p(bare, 50)
    print("  ratio p50 %.2f (goal: at most 3) -> %s" % (ratio, "met" if ratio <= 3 else "NOT met"))
    print("  measuring tick over 300 scrolled frames: p50 %.3f  p99 %.3f  max %.3f  (%d ticks; goal p99 at most 2)"
          " -> %s" % (p(ticks, 50), p(ticks, 99), max(ticks), len(ticks), "met" if p(ticks, 99) <= 2 else "NOT met"))


if __name__ == "__main__":
    main()
