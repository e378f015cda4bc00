"""Agent benchmark: sequential tools/call "echo" requests from an agent client to the page's tool and back.

  floor   bench_bare_window with a Unix socket: each line becomes one script evaluation in the page, which answers
          with one IPC request whose body goes back as the answer line;
  direct  tolvo-desktop's gateway on its agent socket, the client connected straight to it (run as the tolvo-mcp
          beside the program, the only peer the gateway accepts);
  mcp     the same through the real tolvo-mcp, the client on its standard streams.
Each side makes untimed calls, 50 and for at least 3 s after connecting, then --calls timed ones. The direct run
goes on with payload recording switched on and reads tolvo-desktop's resident memory after 2,000 and after 20,000
calls in all. tolvo-desktop is the test program, which approves the client's connection (the product asks the
user). Prints p50 and p99 of each side.
Goals: direct at most 1.5 times the floor at p50; tolvo-mcp adds at most 0.1 ms at p50; the memory after 20,000
calls within 10 % of that after 2,000.

Usage: run.py --tolvo PATH --mcp PATH --bare PATH [--calls N]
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


def install(bench, name, tolvo, page, shim):
    root = bench.tmp / name
    (root / "bin").mkdir(parents=True)
    shutil.copy2(tolvo, root / "bin" / "tolvo-desktop")
    shutil.copy2(shim, root / "bin" / "tolvo-mcp")
    shutil.copytree(page, root / "share" / "tolvo-desktop" / "tolvo")
    return root / "bin"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop test program")
    parser.add_argument("--mcp", required=True, help="the tolvo-mcp executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--calls", type=int, default=1000, help="timed calls of each side (default 1000)")
    args = parser.parse_args()
    script = str(HERE / "client.py")
    calls = ["--calls", str(args.calls), "--settle", SETTLE]
    results = {}
    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE / "fixture")
        bench.reset()
        floor_socket = bench.tmp / "floor.sock"
        with bench.run([str(Path(args.bare).resolve()), str(page), str(floor_socket)]) as run:
            run.wait_report(["ready"], 60)
            benchlib.wait_file(floor_socket, run)
            results["floor"] = benchlib.client([PYTHON, script, "--socket", str(floor_socket), *calls,
                                                "--rss-pid", str(run.proc.pid), "--rss-at", RSS_AT], TIMEOUT)

        bench.extra_env = {"TOLVO_TEST_APPROVE": "connection"}
        for side, shim in (("direct", PYTHON), ("mcp", args.mcp)):
            bench.reset()
            binary = install(bench, side, args.tolvo, page, shim)
            run = bench.run([str(binary / "tolvo-desktop")])
            data = run.home / ".local" / "share" / "app.tolvo.desktop"
            data.mkdir(parents=True, mode=0o700)
            (data / "agent-access.json").write_text('{"allowed":[],"recordPayloads":true}')
            with run:
                run.wait_report(["ready"], 60)
                benchlib.wait_file(data / "agent.sock", run)
                if side == "direct":
                    results[side] = benchlib.client([str(binary / "tolvo-mcp"), script, "--socket",
                                                     str(data / "agent.sock"), "--handshake", *calls, "--rss-pid",
                                                     str(run.proc.pid), "--rss-at", RSS_AT], TIMEOUT)
                else:
                    results[side] = benchlib.client([PYTHON, script, "--shim", str(binary / "tolvo-mcp"), "--home",
                                                     str(run.home), "--handshake", *calls], TIMEOUT)

    print("Agent tool call round trip, %d sequential calls each (ms):" % args.calls)
    p50 = {}
    for side in ("floor", "direct", "mcp"):
        times = results[side]["times"]
        p50[side] = benchlib.percentile(times, 50)
        print("  %-6s p50 %.3f   p99 %.3f   mean %.3f" % (side, p50[side], benchlib.percentile(times, 99),
                                                           sum(times) / len(times)))
    ratio = p50["direct"] / p50["floor"]
    added = p50["mcp"] - p50["direct"]
    memory = results["direct"]["memory"]
    growth = memory["20000"] / memory["2000"] - 1
    floor = results["floor"]["memory"]
    print("  direct/floor at p50 %.2f (goal: at most 1.5) -> %s" % (ratio, "met" if ratio <= 1.5 else "NOT met"))
    print("  tolvo-mcp adds %.3f ms at p50 (goal: at most 0.1) -> %s" % (added, "met" if added <= 0.1 else "NOT met"))
    print("  tolvo-desktop resident memory, recording on: %d KiB after 2,000 calls, %d KiB after 20,000 (%+.1f %%; "
          "goal: within 10 %%) -> %s" % (memory["2000"], memory["20000"], growth * 100,
                                        "met" if abs(growth) <= 0.10 else "NOT met"))
    print("  the floor program's resident memory: %d KiB after 2,000 calls, %d KiB after 20,000 (%+.1f %%)"
          % (floor["2000"], floor["20000"], (floor["20000"] / floor["2000"] - 1) * 100))


if __name__ == "__main__":
    main()
