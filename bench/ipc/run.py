"""IPC benchmark: the round trip of one page command, the shell's whole path against a bare scheme handler.

Both programs load the same page (fixture/), which times sequential calls (after 100 untimed ones):
  shell  tolvo-desktop: window.__QUARN_INTERNALS__.invoke("web_updates_info") -> the "ipc" scheme -> permission
         check -> invoke handler;
  floor  bench_bare_window: the same transport (fetch, headers, body, decoding, CORS) to a "benchipc" handler that
         answers a fixed JSON text and does nothing else.
A call is timed whether it resolves or rejects; the runner prints which it was. How the page times a call that is
shorter than WebKit's one-millisecond clock step is said in fixture/bench.js.

The calls are shared out over a few runs of each program, shell and floor alternating (and swapping which goes
first), because one run of either differs from the next by more than the two differ: pooled, both see the same
spread of machine states.

--command and --args time another command (the floor still answers its fixed text): exchange_list with an
identity that has no folder, for example, takes the blocking pool's path and fails at once.

Usage: run.py --tolvo PATH --bare PATH [--calls N] [--rounds R] [--command NAME --args JSON]
"""

import argparse
import json
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree, as the e2e tests do
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
GOAL = 1.5
TIMEOUT = 300


def shorten(text, limit=60):
    return text if len(text) <= limit else text[:limit - 3] + "..."


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--calls", type=int, default=2000, help="timed calls of each program (default 2000)")
    parser.add_argument("--rounds", type=int, default=4, help="runs of each program the calls are shared over (4)")
    parser.add_argument("--command", default="web_updates_info", help="the page command to time")
    parser.add_argument("--args", default="{}", help="its JSON arguments (default {})")
    args = parser.parse_args()
    if not 1 <= args.rounds <= 100 or not args.rounds <= args.calls <= 100000:
        parser.error("need 1 <= rounds <= 100 and rounds <= calls <= 100000")
    per_round = -(-args.calls // args.rounds)

    runs = {"shell": [], "floor": []}
    with benchlib.Bench() as bench:
        setup = "window.benchCalls = %d;\nwindow.benchCommand = %s;\nwindow.benchArgs = %s;\n" % (
            per_round, json.dumps(args.command), json.dumps(json.loads(args.args)))
        page = bench.page_folder("page", HERE / "fixture", setup)
        programs = {"shell": [str(bench.install(args.tolvo, page))],
                    "floor": [str(Path(args.bare).resolve()), str(page)]}
        for i in range(args.rounds):
            for label in (["shell", "floor"] if i % 2 == 0 else ["floor", "shell"]):
                runs[label].append(bench.page_result(programs[label], TIMEOUT))

    print("IPC round trip of %s, %d sequential calls each over %d runs of each program (ms):"
          % (args.command, per_round * args.rounds, args.rounds))
    p50, p99 = {}, {}
    for label, results in runs.items():
        times = [t for r in results for t in r["times"]]
        resolved = sum(r["resolved"] for r in results)
        answer = "resolved" if resolved == len(times) else "rejected" if resolved == 0 else "mixed"
        p50[label], p99[label] = benchlib.percentile(times, 50), benchlib.percentile(times, 99)
        print("  %-6s p50 %.3f   p99 %.3f   mean %.3f   (%s: %s)"
              % (label, p50[label], p99[label], sum(times) / len(times), answer,
                 shorten(json.dumps(results[0]["first"]["value"]))))
        print("         cross-checks, means: plainly timed calls %.3f; back to back, with no idling between, %.3f"
              % tuple(sum(r[k] for r in results) / len(results) for k in ("plainMean", "backToBackMean")))
        print("         clock step %.3f ms, %.1f ns a spin, spin-count spread (p10-p90) up to %.1f%%"
              % (max(r["clock"]["step"] for r in results), sum(r["clock"]["nsPerSpin"] for r in results) / len(results),
                 max(r["clock"]["spread"] for r in results) * 100))
    ratio = p50["shell"] / p50["floor"]
    print("  ratio shell/floor: p50 %.2f (goal: at most %.1f) -> %s;   p99 %.2f"
          % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met", p99["shell"] / p99["floor"]))


if __name__ == "__main__":
    main()
