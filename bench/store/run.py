"""Store benchmark: a page's store batch and a 16 MiB frame, each through tolvo-desktop against its floor.

1. Store batch. tolvo-desktop's page (fixture/bench.js, "store") opens a new store and, timed in the page, writes
   --entries entries of --size content bytes through store_call (begin; one write frame per --batch entries;
   commit), then reads them back with one getEntryRows request for every id, as the page's store backend asks
   (--chunk splits it). The floor, bench_store_floor (store_floor.cpp), runs the same SQLite statements over the
   same schema with the store connection's PRAGMAs, in one transaction, and reads the rows back with the same
   statement over IN lists of 500 ids, as the shell runs any getEntryRows. Both make --reps timed repetitions per run,
   each into a new database, after one untimed repetition. Goal: the store path within 2 times the floor (write
   plus read, ratio of medians). A third side shows what WebKit and the page cost on their own: the same page in
   the bare window sends the same requests to its "benchipc" scheme, which answers each with a canned frame the
   runner wrote (a null header, or the rows the shell reads back) and does no work.
2. 16 MiB frame. The page builds one frame {"op":"write","path":"bench.bin","at":0} with a --frame-mib MiB body and
   times --frame-calls sends of it: through app_files_call in tolvo-desktop (into a file made by "create"), and with
   the same transport to the bare window's "benchipc" scheme (bench/startup/bare_window.cpp), which reads the body and
   answers a fixed text. Goal: app_files_call within 1.25 times the transport (ratio of medians).
3. Store stack. tolvo-desktop's page ("stack") stores --entries entries of --size payload bytes with putEntries
   through DremmoNativeShell.storeTransport, as the web application calls it, and reads them back with getEntries;
   the floor is the same page sending the frames that the stack must send for that (begin, hasEntries, one commit
   with every write; one getEntryRows), built in a plain loop. --reps repetitions of each side per run, after one
   untimed one, alternating. Goal: the stack within 1.5 times the floor (write plus read, ratio of p50s).

Runs of the sides alternate, changing which goes first every round, each tolvo-desktop run with a fresh HOME
and both kinds of database under the same temporary folder, so a drift of the machine or the disk touches both.
One page serves every run: before each, the runner writes the measurement's settings as config.js into the folder
the program loads the page from (tolvo-desktop's installed web build, or the bare window's page folder).

Usage: run.py --tolvo PATH --bare PATH --floor PATH [--entries N] [--size B] [--batch N] [--chunk N] [--reps N]
              [--rounds R] [--frame-mib M] [--frame-calls N] [--skip store|frame|stack ...]
"""

import argparse
import json
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree, as the e2e tests do
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
STORE_GOAL = 2.0
FRAME_GOAL = 1.25
STACK_GOAL = 1.5
TIMEOUT = 600
SQL_CHUNK = 500  # the ids of one IN list, in the shell's getEntryRows and in the floor


def page_run(bench, argv, web_build, config):
    """The page's "result" for one run of argv, whose web build (the folder the page loads from) gets config.js."""
    (web_build / "config.js").write_text("window.benchConfig = %s;\n" % json.dumps(config), "utf-8")
    return bench.page_result(argv, TIMEOUT)


def floor_run(bench, floor, args):
    folder = tempfile.mkdtemp(prefix="floor-", dir=bench.tmp)
    argv = [floor, folder, str(args.entries), str(args.size), str(SQL_CHUNK), str(args.reps)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT, check=False)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%s): %s" % (floor, done.returncode, done.stderr))
    return json.loads(done.stdout)


def canned_frames(folder, args):
    """The answers the bare window gives in place of the store's: null.frame (a null header) and, per read
    request, rows-<first index>.frame with the rows as tolvo-desktop answers them (a header object {id, metaJson,
    length} per row, their contents end to end in the body); the rows follow makeEntries in fixture/bench.js."""
    def frame(header, body=b""):
        text = json.dumps(header, separators=(",", ":")).encode()
        return struct.pack("<I", len(text)) + text + body
    (folder / "null.frame").write_bytes(frame(None))
    base = bytes((j * 7) & 0xFF for j in range(args.size))
    shifted = [bytes((x + k) & 0xFF for x in range(256)) for k in range(256)]
    for at in range(0, args.entries, args.chunk):
        rows, body = [], []
        for i in range(at, min(at + args.chunk, args.entries)):
            entry = "entry-%06d" % i
            meta = json.dumps({"id": entry, "docId": "doc-%d" % (i % 100), "receiptOrder": i}, separators=(",", ":"))
            rows.append({"id": entry, "metaJson": meta, "length": args.size})
            body.append(base.translate(shifted[(i * 31) & 0xFF]))
        (folder / ("rows-%d.frame" % at)).write_bytes(frame(rows, b"".join(body)))


def med(values):
    """The nearest-rank median: a value that was measured."""
    return benchlib.percentile(values, 50)


def verdict(ratio, goal):
    return "met" if ratio <= goal else "NOT met"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--floor", required=True, help="the bench_store_floor executable")
    parser.add_argument("--entries", type=int, default=10000, help="entries in the batch (default 10000)")
    parser.add_argument("--size", type=int, default=1024, help="content bytes of each entry (default 1024)")
    parser.add_argument("--batch", type=int, default=0, help="entries per write frame (default: all in one frame)")
    parser.add_argument("--chunk", type=int, default=0,
                        help="ids per getEntryRows request (default: every id in one request)")
    parser.add_argument("--reps", type=int, default=3, help="timed repetitions per run (default 3)")
    # The floor alone moves by a quarter between runs on a shared machine; with 3 runs the median ratio moved by
    # about 0.15 from one benchmark to the next, with 10 by a few hundredths.
    parser.add_argument("--rounds", type=int, default=10, help="runs of each side (default 10)")
    parser.add_argument("--frame-mib", type=int, default=16, help="body of the big frame in MiB (default 16)")
    parser.add_argument("--frame-calls", type=int, default=10, help="timed sends of the big frame per run (10)")
    parser.add_argument("--skip", choices=["store", "frame", "stack"], action="append", default=[],
                        help="leave a measurement out (may be given more than once)")
    args = parser.parse_args()
    args.batch = args.batch or args.entries
    args.chunk = args.chunk or args.entries
    if not (1 <= args.entries <= 1000000 and 0 <= args.size <= 1 << 20 and 1 <= args.batch and
            1 <= args.chunk and 1 <= args.reps <= 50 and 1 <= args.rounds <= 50 and
            1 <= args.frame_mib <= 256 and 1 <= args.frame_calls <= 1000):
        parser.error("an argument is out of range")

    store = {"shell": [], "floor": [], "transport": []}
    frame = {"shell": [], "floor": []}
    stack = []
    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE / "fixture")
        tolvo = bench.install(args.tolvo, page)
        installed = tolvo.parent.parent / "share" / "tolvo-desktop" / "tolvo"
        bare = str(Path(args.bare).resolve())
        floor = str(Path(args.floor).resolve())
        store_config = {"mode": "store", "entries": args.entries, "size": args.size, "batch": args.batch,
                        "chunk": args.chunk, "reps": args.reps}
        stack_config = {"mode": "stack", "entries": args.entries, "size": args.size, "reps": args.reps}
        frame_config = {"mode": "frame", "frameBytes": args.frame_mib << 20, "frameCalls": args.frame_calls,
                        "warmup": 2, "emptyCalls": 200}
        if "store" not in args.skip:
            canned_frames(page, args)
        sides = ["shell", "floor", "transport"]
        for i in range(args.rounds):
            order = ["shell", "floor"] if i % 2 == 0 else ["floor", "shell"]
            if "store" not in args.skip:
                for side in sides[i % 3:] + sides[:i % 3]:
                    if side == "shell":
                        store[side].append(page_run(bench, [str(tolvo)], installed, store_config))
                    elif side == "floor":
                        store[side].append(floor_run(bench, floor, args))
                    else:
                        store[side].append(page_run(bench, [bare, str(page)], page, store_config))
            if "stack" not in args.skip:
                stack.append(page_run(bench, [str(tolvo)], installed, stack_config))
            if "frame" not in args.skip:
                for side in order:
                    frame[side].append(page_run(bench, [str(tolvo)], installed, frame_config) if side == "shell"
                                       else page_run(bench, [bare, str(page)], page, frame_config))

    if "store" not in args.skip:
        reps = [r for run in store["shell"] for r in run["reps"]]
        bare_reps = [r for run in store["transport"] for r in run["reps"]]
        for r in reps + bare_reps:
            if r["rows"] != args.entries or r["bytes"] != args.entries * args.size:
                raise RuntimeError("the page read back %s rows, %s bytes" % (r["rows"], r["bytes"]))
        floor_runs = store["floor"]
        for run in floor_runs:
            if run["rows"] != args.entries or run["bytes"] != args.entries * args.size:
                raise RuntimeError("the floor read back %s rows, %s bytes" % (run["rows"], run["bytes"]))
        shell_w = [r["write"] for r in reps]
        shell_r = [r["read"] for r in reps]
        shell_t = [r["write"] + r["read"] for r in reps]
        floor_w = [t for run in floor_runs for t in run["write"]]
        floor_r = [t for run in floor_runs for t in run["read"]]
        floor_t = [w + r for run in floor_runs for w, r in zip(run["write"], run["read"])]
        frames = -(-args.entries // args.batch)
        requests = -(-args.entries // args.chunk)
        print("Store batch: %d entries of %d bytes; write = begin, %d write frame%s, commit; read = %d getEntryRows "
              "request%s of up to %d ids. %d repetitions each over %d runs, medians (ms):"
              % (args.entries, args.size, frames, "" if frames == 1 else "s", requests, "" if requests == 1 else "s",
                 args.chunk, len(reps), args.rounds))
        print("  store path  write %7.1f   read %7.1f   total %7.1f" % (med(shell_w), med(shell_r), med(shell_t)))
        print("  floor       write %7.1f   read %7.1f   total %7.1f" % (med(floor_w), med(floor_r), med(floor_t)))
        bare_t = [r["write"] + r["read"] for r in bare_reps]
        print("  transport   write %7.1f   read %7.1f   total %7.1f   (WebKit and the page alone: canned answers)"
              % (med([r["write"] for r in bare_reps]), med([r["read"] for r in bare_reps]), med(bare_t)))
        for label, side in (("store path", reps), ("transport", bare_reps)):
            print("  of the %s's write: page encoding %.1f, the write call %.1f; of its read: the calls %.1f"
                  % (label, med([r["encode"] for r in side]), med([r["writeCalls"] for r in side]),
                     med([r["readCalls"] for r in side])))
        ratio = med(shell_t) / med(floor_t)
        print("  ratio store/floor: total %.2f (goal: at most %.1f) -> %s;   write %.2f, read %.2f"
              % (ratio, STORE_GOAL, verdict(ratio, STORE_GOAL), med(shell_w) / med(floor_w),
                 med(shell_r) / med(floor_r)))
        print("  transport/floor %.2f; the shell's own part (store path - transport) %.1f, %.2f times the floor"
              % (med(bare_t) / med(floor_t), med(shell_t) - med(bare_t), (med(shell_t) - med(bare_t)) / med(floor_t)))
        print("  spread (min-max total): store path %.1f-%.1f, floor %.1f-%.1f, transport %.1f-%.1f"
              % (min(shell_t), max(shell_t), min(floor_t), max(floor_t), min(bare_t), max(bare_t)))

    if "stack" not in args.skip:
        report_stack(args, stack)

    if "frame" not in args.skip:
        times = {side: [t for run in frame[side] for t in run["times"]] for side in frame}
        empty = {side: med([run["emptyMean"] for run in frame[side]]) for side in frame}
        print("%d MiB frame (%d bytes with its header): %d sends each over %d runs (ms):"
              % (args.frame_mib, frame["shell"][0]["frameLength"], len(times["shell"]), args.rounds))
        for side, label in (("shell", "app_files_call write"), ("floor", "bare transport")):
            t = times[side]
            print("  %-21s p50 %7.2f   min %7.2f   max %7.2f   (an empty-body send: %.3f)"
                  % (label, med(t), min(t), max(t), empty[side]))
        print("  app_files_call create %.2f, finish (with its fsync) %.2f, medians"
              % (med([r["create"] for r in frame["shell"]]), med([r["finish"] for r in frame["shell"]])))
        ratio = med(times["shell"]) / med(times["floor"])
        print("  ratio app_files_call/transport: p50 %.2f (goal: at most %.2f) -> %s"
              % (ratio, FRAME_GOAL, verdict(ratio, FRAME_GOAL)))


def report_stack(args, runs):
    reps = [r for run in runs for r in run["reps"]]
    for rep in reps:
        for side in ("stack", "floor"):
            if rep[side]["rows"] != args.entries or rep[side]["bytes"] != args.entries * args.size:
                raise RuntimeError("the %s read back %s rows, %s bytes" % (side, rep[side]["rows"], rep[side]["bytes"]))
    p50 = {side: {part: benchlib.percentile([r[side][part] for r in reps], 50) for part in ("write", "read")}
           for side in ("stack", "floor")}
    total = {side: benchlib.percentile([r[side]["write"] + r[side]["read"] for r in reps], 50) for side in p50}
    print("Store stack: putEntries of %d entries of %d bytes and getEntries of them through storeTransport, against "
          "the frames it sends; %d repetitions of each over %d runs, p50 (ms):"
          % (args.entries, args.size, len(reps), len(runs)))
    for side, label in (("stack", "storeTransport"), ("floor", "its frames")):
        print("  %-15s write %7.1f   read %7.1f   total %7.1f"
              % (label, p50[side]["write"], p50[side]["read"], total[side]))
    ratio = total["stack"] / total["floor"]
    print("  ratio stack/floor: total %.2f (goal: at most %.1f) -> %s;   write %.2f, read %.2f"
          % (ratio, STACK_GOAL, verdict(ratio, STACK_GOAL), p50["stack"]["write"] / p50["floor"]["write"],
             p50["stack"]["read"] / p50["floor"]["read"]))


if __name__ == "__main__":
    main()
