"""Agent window benchmark: from a pending client's tools/list to the loaded approval page, against a bare window.

  tolvo  tolvo-desktop, an agent client on the agent socket (run as the tolvo-mcp beside the program) that connects
         anew each round, so its session is pending, and sends tools/list; timed from that write to WebKit's
         load-finished of the approval page, which the window shell logs at debug level. The connection then ends,
         which closes the window.
  floor  bench_bare_window in its windows mode: each line on its socket opens a second window on the same approval
         page (its files copied into the bare window's folder, served from its own scheme), timed to the same event.
Each side has one untimed round, then --rounds timed ones (default 10); the times are read by the client from the
programs' output, polled every millisecond on both sides. tolvo-desktop then goes on to 20 windows in all, and the
resident memory of the program and its web processes is read after the first window has gone and after the
twentieth, each time once the closed window's web process has ended. Prints median and p90 of both and the ratio of medians.
Goals: tolvo at most 1.3 times the floor at the median; the memory after 20 windows within 10 % of that after one.

Usage: run.py --tolvo PATH --bare PATH [--rounds N]
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
PAGES = HERE.parent.parent / "src" / "agent" / "pages"
PYTHON = os.path.realpath(sys.executable)
GOAL = 1.3
WINDOWS = 20




def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--rounds", type=int, default=10, help="timed rounds of each side (default 10)")
    args = parser.parse_args()
    script = str(HERE / "client.py")
    results = {}
    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE.parent / "agent" / "fixture")
        for file in PAGES.iterdir():
            if file.suffix in (".html", ".css", ".js"):
                shutil.copy2(file, page / file.name)

        bench.reset()
        floor_socket = bench.tmp / "floor.sock"
        with bench.run([str(Path(args.bare).resolve()), str(page), str(floor_socket), "windows"]) as run:
            run.wait_report(["ready"], 60)
            benchlib.wait_file(floor_socket, run)
            results["floor"] = benchlib.client([PYTHON, script, "floor", "--socket", str(floor_socket), "--log",
                                                str(run.home / "output.log"), "--rounds", str(args.rounds + 1)])

        bench.reset()
        bench.extra_env = {"PIRL_LOG": "info,quarn=debug"}
        binary = bench.install(args.tolvo, page).parent
        shutil.copy2(PYTHON, binary / "tolvo-mcp")
        with bench.run([str(binary / "tolvo-desktop")]) as run:
            run.wait_report(["ready"], 60)
            data = run.home / ".local" / "share" / "app.tolvo.desktop"
            benchlib.wait_file(data / "agent.sock", run)
            time.sleep(1.5)  # the page reports that it is ready once a second
            windows = max(WINDOWS, args.rounds + 1)
            results["tolvo"] = benchlib.client([str(binary / "tolvo-mcp"), script, "tolvo", "--socket",
                                                str(data / "agent.sock"), "--log", str(run.home / "output.log"),
                                                "--rounds", str(windows), "--rss-pid", str(run.proc.pid)])

    print("From a pending client's tools/list to the loaded approval page, %d rounds each (ms):" % args.rounds)
    medians = {}
    for side in ("floor", "tolvo"):
        times = results[side]["times"][1:args.rounds + 1]
        medians[side] = benchlib.median(times)
        print("  %-5s median %.1f   p90 %.1f   min %.1f   max %.1f" % (side, medians[side],
                                                                      benchlib.percentile(times, 90), min(times),
                                                                      max(times)))
    ratio = medians["tolvo"] / medians["floor"]
    print("  tolvo/floor at the median %.2f (goal: at most %.1f) -> %s" % (ratio, GOAL,
                                                                         "met" if ratio <= GOAL else "NOT met"))
    memory = results["tolvo"]["memory"]
    first, last = memory["1"], memory[str(windows)]
    growth = last / first - 1
    print("  tolvo-desktop and its web processes, resident: %d KiB after the first window, %d KiB after %d (%+.1f %%; "
          "goal: within 10 %%) -> %s" % (first, last, windows, growth * 100, "met" if abs(growth) <= 0.10 else "NOT met"))
    left = results["tolvo"]["left"]
    if any(left.values()):
        print("  processes still running after a window had gone: %s" % left)


if __name__ == "__main__":
    main()
