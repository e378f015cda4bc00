"""Print benchmark: print_pdf of a 50 MiB PDF up to its {"ok":true}, against the bare transport of its text plus a
plain base64 decode and write; and the program's peak memory meanwhile.

  shell    tolvo-desktop-test with print/index.html, GTK's file backend only (GTK_PRINT_BACKENDS=file): the page
           times `print_pdf` {name, base64} through the IPC, each call up to the answer (the dialog is up then);
  ipc      bench_bare_window (../startup) with the same page: the same JSON text in one request to its scheme,
           which reads the body into memory and answers a fixed JSON text (the shell's page sends it in parts);
  decode   bench_view_floor decode: the text decoded by the program's own strict base64 reader and the bytes
           written to a file, in one bare thread.
The floor is the sum of the ipc and decode medians. The PDF is one page and one unreferenced stream of random bytes
that makes up the size. Memory: the growth of the program's peak resident size (VmHWM, reset once the page holds the
text) over its resident size then, against the text's length; the bare window's is printed beside it, being what
WebKit's transport of the body costs before any command sees it.
Goals: the shell at most 1.5 times the floor at p50; the growth at most three times the text.

Usage: print_run.py --tolvo PATH --bare PATH --floor PATH [--calls N] [--rounds R]
"""

import argparse
import base64
import json
import os
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tests" / "e2e"))
import benchlib  # noqa: E402
import pdf  # noqa: E402

HERE = Path(__file__).resolve().parent
GOAL, MEMORY_GOAL = 1.5, 3.0
TIMEOUT = 600
SIZE = 50 * 1024 * 1024


def document():
    """One page, then an unreferenced stream of random bytes before the cross-reference table, which still points
    at the page's objects (they come first): the size no reader needs to look at."""
    page = pdf.document([(595, 842, [(1, 0, 0, 100, 100, 200, 200)], "bench")])
    head, tail = page.split(b"xref\n", 1)
    filler = b"99 0 obj\n<< /Length %d >>\nstream\n" % SIZE + os.urandom(SIZE) + b"\nendstream\nendobj\n"
    offset = len(head) + len(filler)
    tail = tail.rsplit(b"startxref\n", 1)[0] + b"startxref\n%d\n%%%%EOF\n" % offset
    return head + filler + b"xref\n" + tail


def page_run(bench, argv, memory=False):
    bench.reset()
    bench.collector.served.pop("/go", None)
    with bench.run(argv) as run:
        run.wait_report(["ready"], TIMEOUT)
        growth = None
        if memory:
            baseline = benchlib.proc_status(run.proc.pid, "VmRSS")
            Path("/proc/%d/clear_refs" % run.proc.pid).write_text("5")
        bench.collector.served["/go"] = ({"Access-Control-Allow-Origin": "*"}, b"go")
        name, value = run.wait_report(["result", "error"], TIMEOUT)
        if memory:
            growth = benchlib.proc_status(run.proc.pid, "VmHWM") - baseline
        if name == "error":
            raise RuntimeError("the page failed in %s: %s" % (argv[0], value))
        return value, growth


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop test program")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--floor", required=True, help="the bench_view_floor executable")
    parser.add_argument("--calls", type=int, default=3, help="timed calls of each side per run (default 3)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side (default 3)")
    args = parser.parse_args()
    text = base64.b64encode(document())
    times = {"shell": [], "ipc": [], "decode": []}
    growths = {"shell": [], "ipc": []}
    with benchlib.Bench() as bench:
        bench.extra_env = {"GTK_PRINT_BACKENDS": "file", "TMPDIR": str(bench.tmp)}
        bench.collector.served["/pdf.b64"] = ({"Content-Type": "text/plain", "Access-Control-Allow-Origin": "*"}, text)
        page = bench.page_folder("page", HERE / "print", "window.benchCalls = %d;\n" % args.calls)
        shell = [str(bench.install(args.tolvo, page))]
        bare = [str(Path(args.bare).resolve()), str(page)]
        (bench.tmp / "text.b64").write_bytes(text)
        for i in range(args.rounds):
            order = ["shell", "ipc", "decode"]
            for side in order[i % 3:] + order[:i % 3]:
                if side == "decode":
                    done = subprocess.run([args.floor, "decode", str(bench.tmp / "text.b64"), str(bench.tmp / "out.pdf"),
                                           str(args.calls)], capture_output=True, text=True, timeout=TIMEOUT)
                    if done.returncode != 0:
                        raise RuntimeError("bench_view_floor decode failed: %s" % done.stderr)
                    result = json.loads(done.stdout)
                else:
                    result, growth = page_run(bench, shell if side == "shell" else bare, memory=True)
                    if side == "shell" and result["answer"] != {"ok": True}:
                        raise RuntimeError("print_pdf answered %s" % result["answer"])
                    growths[side].append(growth)
                times[side].extend(result["times"])
    print("print_pdf of a %d MiB PDF (%d bytes of base64), %d calls of each side over %d runs (ms):"
          % (SIZE // (1024 * 1024), len(text), args.calls * args.rounds, args.rounds))
    p50 = {}
    for side in ("shell", "ipc", "decode"):
        p50[side] = benchlib.percentile(times[side], 50)
        print("  %-6s p50 %.1f   max %.1f" % (side, p50[side], max(times[side])))
    floor = p50["ipc"] + p50["decode"]
    ratio = p50["shell"] / floor
    print("  floor (ipc + decode) at p50 %.1f; shell/floor %.2f (goal: at most %.1f) -> %s"
          % (floor, ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    worst = max(growths["shell"])
    print("  peak memory growth %.0f MiB at most, %.2f times the text (goal: at most %.1f) -> %s"
          % (worst / 2**20, worst / len(text), MEMORY_GOAL, "met" if worst / len(text) <= MEMORY_GOAL else "NOT met"))
    bare_worst = max(growths["ipc"])
    print("  the bare transport alone grows by %.0f MiB, %.2f times the text" % (bare_worst / 2**20,
                                                                              bare_worst / len(text)))
    print("  load averages (1, 5, 15 min): %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
