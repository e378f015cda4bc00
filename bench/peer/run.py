#!/usr/bin/env python3
"""The peer benchmark: a TolvoZelk node in two processes on loopback against a bare ngtcp2 client and server.

Each round runs both sides one after the other, alternating which goes first, each with a fresh server process
and fresh client processes:
  transfer   256 MiB in 1 MiB messages over one stream (the floor: the same bytes raw, with FIN) up to the
             server's one-byte answer;
  connects   300 connects one after another (the floor: handshakes), the client's time to each;
  idle       memory (VmRSS) of client and server together, per connection, over 200 connections that each hold
             one stream with a few bytes, measured after 10 connections and again after 210.
Prints the median over the rounds of each measure, the goal and whether it was met.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from benchlib import median, percentile, proc_status  # noqa: E402

MIB = 1 << 20


class Server:
    """A server process of one side, for one measure; stopped (stdin closed, then killed) on exit."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "READY":
            self.close()
            raise RuntimeError("%s did not start: %r" % (exe, line))
        self.id, self.port = line[1], line[2]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def client(exe, server, *args, timeout=600):
    done = subprocess.run([exe, *args[:1], server.port, server.id, *map(str, args[1:])], capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s %s failed: %s" % (exe, args[0], done.stderr[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def transfer(exe, total):
    with Server(exe) as server:
        args = ["throughput", total] + ([MIB] if "node" in Path(exe).name else [])
        return client(exe, server, *args)["seconds"]


def connects(exe, n):
    with Server(exe) as server:
        return client(exe, server, "connects", n)["ms"]


def idle(exe, warm, n):
    """Bytes per connection over `n` connections, client and server processes added."""
    with Server(exe) as server:
        proc = subprocess.Popen([exe, "idle", server.port, server.id, str(warm), str(n)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            sizes = []
            for word in ("warm", "ready"):
                line = proc.stdout.readline().strip()
                if line != word:
                    raise RuntimeError("idle client: expected %s, got %r: %s" % (word, line, proc.stderr.read()))
                sizes.append((proc_status(proc.pid, "VmRSS"), proc_status(server.proc.pid, "VmRSS")))
                proc.stdin.write("go\n")
                proc.stdin.flush()
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        (c0, s0), (c1, s1) = sizes
        return {"client": (c1 - c0) / n, "server": (s1 - s0) / n, "both": (c1 - c0 + s1 - s0) / n}


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--node", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=256, help="MiB of the transfer")
    ap.add_argument("--connects", type=int, default=300)
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--only", choices=["transfer", "connects", "idle"], action="append")
    a = ap.parse_args()
    only = set(a.only or ["transfer", "connects", "idle"])
    sides = {"node": a.node, "floor": a.floor}
    print("peer benchmark: %d rounds, scheduler %s, load %.1f" %
          (a.rounds, "SCHED_FIFO" if os.sched_getscheduler(0) == os.SCHED_FIFO else "normal", os.getloadavg()[0]))

    results = {"transfer": {s: [] for s in sides}, "connects": {s: [] for s in sides}, "idle": {s: [] for s in sides}}
    # One untimed warm-up of each side (page cache, first TLS set-up).
    for exe in sides.values():
        transfer(exe, 16 * MIB)
    for r in range(a.rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(list(sides)))
        for side in order:
            exe = sides[side]
            if "transfer" in only:
                results["transfer"][side].append(transfer(exe, a.mib * MIB))
            if "connects" in only:
                results["connects"][side].append(percentile(connects(exe, a.connects), 50))
            if "idle" in only:
                results["idle"][side].append(idle(exe, 10, a.idle))
        print("round %d: %s" % (r + 1, json.dumps({m: {s: v[-1] for s, v in sv.items() if v}
                                                  for m, sv in results.items() if m in only})), flush=True)

    if "transfer" in only:
        node, floor = (median(results["transfer"][s]) for s in ("node", "floor"))
        ratio = node / floor
        print("transfer of %d MiB in 1 MiB messages: node %.3f s (%.0f MiB/s), floor %.3f s (%.0f MiB/s), "
              "ratio %.2f; goal at most 1.25: %s" %
              (a.mib, node, a.mib / node, floor, a.mib / floor, ratio, verdict(ratio <= 1.25)))
    if "connects" in only:
        node, floor = (median(results["connects"][s]) for s in ("node", "floor"))
        ratio = node / floor
        print("%d connects, p50: node %.3f ms, floor handshake %.3f ms, ratio %.2f; goal at most 1.5: %s" %
              (a.connects, node, floor, ratio, verdict(ratio <= 1.5)))
    if "idle" in only:
        per = {s: {k: median([x[k] for x in results["idle"][s]]) for k in ("client", "server", "both")}
               for s in sides}
        ratio = per["node"]["both"] / per["floor"]["both"]
        print("memory per idle connection with one stream, over %d: node %.1f KiB (client %.1f, server %.1f), "
              "floor %.1f KiB (client %.1f, server %.1f), ratio %.2f; goal at most 1.5: %s" %
              (a.idle, per["node"]["both"] / 1024, per["node"]["client"] / 1024, per["node"]["server"] / 1024,
               per["floor"]["both"] / 1024, per["floor"]["client"] / 1024, per["floor"]["server"] / 1024, ratio,
               verdict(ratio <= 1.5)))


if __name__ == "__main__":
    main()
