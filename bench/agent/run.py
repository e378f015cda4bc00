"""Agent benchmark: sequential tools/call "echo" requests from an agent client to the page's tool and back.

  floor   bench_bare_window with a Unix socket: each line becomes one script evaluation in the page, which answers
          with one IPC request whose body goes back as the answer line;
  direct  tolvo-desktop's gateway on its agent socket, the client connected straight to it (run as the tolvo-mcp
          beside the program, the only peer the gateway accepts);
  mcp     the same through the real tolvo-mcp, the client on its standard streams, on the same run of tolvo-desktop
          as direct, one after the other.
Each side makes untimed calls, 50 and for at least 3 s after connecting, then --calls timed ones. --rounds rounds
of all three sides, both programs started anew for each, in alternating order. The first round's direct run goes
on with payload recording switched on and reads tolvo-desktop's resident memory after 2,000 and after 20,000 calls
in all. tolvo-desktop is the test program, which approves the client's connection (the product asks the user).
Prints each round's p50s, then the medians of the rounds' p50 and p99 of each side, of their ratio and of what
tolvo-mcp adds.
Goals: direct at most 1.5 times the floor at p50; tolvo-mcp adds at most 0.1 ms at p50; the memory after 20,000
calls within 10 % of that after 2,000.

Usage: run.py --tolvo PATH --mcp PATH --bare PATH [--calls N] [--rounds N]
"""

import argparse
import os
import shutil
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
PYTHON = os.path.realpath(sys.executable)
TIMEOUT = 600
RSS_AT = "2000,20000"
# The first time the agents pill shows, WebKit paints it (backdrop blur, text, icons) on two threads for a second or
# more in software rendering: a cost of the connection, not of each call, kept out of the timed calls.
SETTLE = "3"


def install(bench, name, tolvo, page):
    root = bench.tmp / name
    (root / "bin").mkdir(parents=True)
    shutil.copy2(tolvo, root / "bin" / "tolvo-desktop")
    shutil.copytree(page, root / "share" / "tolvo-desktop" / "tolvo")
    return root / "bin"


def place(source, target):
    """Copies source to target by rename, so a program that ran from target before is never written over."""
    shutil.copy2(source, str(target) + ".new")
    os.replace(str(target) + ".new", target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop test program")
    parser.add_argument("--mcp", required=True, help="the tolvo-mcp executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--calls", type=int, default=1000, help="timed calls of each side (default 1000)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of all three sides (default 5)")
    args = parser.parse_args()
    script = str(HERE / "client.py")
    calls = ["--calls", str(args.calls), "--settle", SETTLE]
    rounds = []
    memory = {}
    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE / "fixture")

        def floor(measure_memory):
            bench.extra_env = {}
            bench.reset()
            floor_socket = bench.tmp / ("floor-%d.sock" % len(rounds))
            with bench.run([str(Path(args.bare).resolve()), str(page), str(floor_socket)]) as run:
                run.wait_report(["ready"], 60)
                benchlib.wait_file(floor_socket, run)
                rss = ["--rss-pid", str(run.proc.pid), "--rss-at", RSS_AT] if measure_memory else []
                return benchlib.client([PYTHON, script, "--socket", str(floor_socket), *calls, *rss], TIMEOUT)

        def tolvo(order, measure_memory):
            # Both clients, one after the other, on one run of the program, so what tolvo-mcp adds is measured
            # against the same program and not against another run's luck.
            bench.extra_env = {"TOLVO_TEST_APPROVE": "connection"}
            bench.reset()
            binary = install(bench, "tolvo-%d" % len(rounds), args.tolvo, page)
            run = bench.run([str(binary / "tolvo-desktop")])
            data = run.home / ".local" / "share" / "app.tolvo.desktop"
            data.mkdir(parents=True, mode=0o700)
            (data / "agent-access.json").write_text('{"allowed":[],"recordPayloads":true}')
            results = {}
            with run:
                run.wait_report(["ready"], 60)
                benchlib.wait_file(data / "agent.sock", run)
                for side in order:
                    # The gateway accepts only the tolvo-mcp beside the program: for the direct client that is a
                    # copy of the interpreter, put in place before it connects.
                    place(PYTHON if side == "direct" else args.mcp, binary / "tolvo-mcp")
                    if side == "direct":
                        rss = ["--rss-pid", str(run.proc.pid), "--rss-at", RSS_AT] if measure_memory else []
                        results[side] = benchlib.client([str(binary / "tolvo-mcp"), script, "--socket",
                                                         str(data / "agent.sock"), "--handshake", *calls, *rss],
                                                        TIMEOUT)
                    else:
                        results[side] = benchlib.client([PYTHON, script, "--shim", str(binary / "tolvo-mcp"),
                                                         "--home", str(run.home), "--handshake", *calls], TIMEOUT)
            return results

        for r in range(args.rounds):
            # Each round starts both programs anew, so where the scheduler happens to put their threads counts once
            # per round; the order alternates so that neither side always runs first.
            results = {}
            order = ["direct", "mcp"] if r % 2 == 0 else ["mcp", "direct"]
            if r % 2 == 0:
                results["floor"] = floor(r == 0)
                results.update(tolvo(order, r == 0))
            else:
                results.update(tolvo(order, False))
                results["floor"] = floor(False)
            if r == 0:
                memory = {side: results[side]["memory"] for side in ("floor", "direct")}
            p50 = {side: benchlib.percentile(results[side]["times"], 50) for side in results}
            p99 = {side: benchlib.percentile(results[side]["times"], 99) for side in results}
            rounds.append((p50, p99))
            print("  round %d: floor p50 %.3f, direct p50 %.3f (%.2f times), mcp p50 %.3f (%+.3f)"
                  % (r + 1, p50["floor"], p50["direct"], p50["direct"] / p50["floor"], p50["mcp"],
                     p50["mcp"] - p50["direct"]), flush=True)

    print("Agent tool call round trip, %d sequential calls each, %d rounds (ms, medians of the rounds):"
          % (args.calls, args.rounds))
    for side in ("floor", "direct", "mcp"):
        print("  %-6s p50 %.3f   p99 %.3f" % (side, benchlib.median([p50[side] for p50, _ in rounds]),
                                              benchlib.median([p99[side] for _, p99 in rounds])))
    ratios = [p50["direct"] / p50["floor"] for p50, _ in rounds]
    added = [p50["mcp"] - p50["direct"] for p50, _ in rounds]
    ratio, add = benchlib.median(ratios), benchlib.median(added)
    print("  direct/floor at p50 %.2f, rounds %.2f to %.2f (goal: at most 1.5) -> %s"
          % (ratio, min(ratios), max(ratios), "met" if ratio <= 1.5 else "NOT met"))
    print("  tolvo-mcp adds %.3f ms at p50, rounds %.3f to %.3f (goal: at most 0.1) -> %s"
          % (add, min(added), max(added), "met" if add <= 0.1 else "NOT met"))
    direct, floor_memory = memory["direct"], memory["floor"]
    growth = direct["20000"] / direct["2000"] - 1
    print("  tolvo-desktop resident memory, recording on: %d KiB after 2,000 calls, %d KiB after 20,000 (%+.1f %%; "
          "goal: within 10 %%) -> %s" % (direct["2000"], direct["20000"], growth * 100,
                                        "met" if abs(growth) <= 0.10 else "NOT met"))
    print("  the floor program's resident memory: %d KiB after 2,000 calls, %d KiB after 20,000 (%+.1f %%)"
          % (floor_memory["2000"], floor_memory["20000"], (floor_memory["20000"] / floor_memory["2000"] - 1) * 100))


if __name__ == "__main__":
    main()
