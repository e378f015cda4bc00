"""The timing client of the agent window benchmark: rounds of "a window opens for a request, then goes".

  client.py tolvo --socket PATH --log FILE --rounds N [--rss-pid PID]
      Run as the tolvo-mcp beside tolvo-desktop (the only peer the gateway accepts). Each round connects anew, so the
      session is pending, and sends tools/list; the round's time runs from that write to the line "window
      agent-pairing-<id>: loaded" appearing in tolvo-desktop's log. Then the connection ends, which closes the
      window, and the round waits for "agent client <id> disconnected".
  client.py floor --socket PATH --log FILE --rounds N
      Against bench_bare_window's socket in its windows mode: each round writes the approval page's address and
      times it to "loaded"; then "close", and waits for "closed".
Between rounds it rests --rest seconds, so a closed window's work is done. With --rss-pid, each round also waits
until that process and its descendants (the web processes) are as many as before the first round, and their
resident memory is read after the first round and after the last. Prints one JSON object: the times in ms, the
memory in KiB, and how many processes were left over when the memory was read."""

import argparse
import json
import os
import re
import socket
import time


class Log:
    """Reads a growing file from where it was, polling every millisecond."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.text = ""

    def wait(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.text)
            if found:
                self.text = self.text[found.end():]
                return found
            chunk = self.file.read()
            if chunk:
                self.text += chunk.decode("utf-8", "replace")
                continue
            if time.monotonic() > deadline:
                raise SystemExit("no %r in the log within %ss" % (pattern, timeout))
            time.sleep(0.001)


def family(root):
    """`root` and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    found, grew = {root}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def resident_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as status:
                total += next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total


def settled(root, count, timeout=20):
    """The processes of `root` once they are back to `count` (a closed window's web process ends a little after
    its window); all there are when the time is up."""
    deadline = time.monotonic() + timeout
    while len(family(root)) > count and time.monotonic() < deadline:
        time.sleep(0.05)
    return family(root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("side", choices=["tolvo", "floor"])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--rest", type=float, default=0.5)
    parser.add_argument("--rss-pid", type=int)
    args = parser.parse_args()

    log = Log(args.log)
    times, memory, left = [], {}, {}
    before = len(family(args.rss_pid)) if args.rss_pid else 0
    floor = None
    if args.side == "floor":
        floor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        floor.connect(args.socket)
    for round_number in range(1, args.rounds + 1):
        if floor:
            start = time.perf_counter()
            floor.sendall(b"pairing.html?id=%d&lang=en\n" % round_number)
            log.wait(r"loaded bench://app/pairing\.html")
            times.append((time.perf_counter() - start) * 1000)
            floor.sendall(b"close\n")
            log.wait(r"closed")
        else:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(args.socket)
            connected = log.wait(r"agent client (\d+) connected")
            start = time.perf_counter()
            connection.sendall(b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n')
            log.wait(r"window agent-pairing-%s: loaded" % connected.group(1))
            times.append((time.perf_counter() - start) * 1000)
            connection.close()
            log.wait(r"agent client %s disconnected" % connected.group(1))
        time.sleep(args.rest)
        if args.rss_pid:
            pids = settled(args.rss_pid, before)
            if round_number in (1, args.rounds):
                memory[str(round_number)] = resident_kib(pids)
                left[str(round_number)] = len(pids) - before
    print(json.dumps({"times": times, "memory": memory, "left": left}))


if __name__ == "__main__":
    main()
