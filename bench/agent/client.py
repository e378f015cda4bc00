"""The timing client of the agent benchmark: sequential tools/call "echo" requests, each timed from the write of
its line to the read of its answer.

  client.py --socket PATH ...      connects to a Unix socket (run it as the tolvo-mcp beside tolvo-desktop, which
                                   the gateway insists on, or against the bare window's socket)
  client.py --shim PATH --home H   starts that tolvo-mcp with HOME=H and talks over its standard streams
--handshake sends initialize and tools/list first. The --warmup untimed calls go on until --settle seconds have
passed since then, so one-off work that the connection starts (tolvo-desktop paints the agents pill for the first
time, which in software rendering keeps two painting threads busy for a second or more) is over before the timed
calls. --rss-pid PID with --rss-at N,M,... goes on calling after the timed calls and reads that process's resident
memory once N calls were made in all, then M, and so on. Prints one JSON object: the times in ms and the memory in
KiB."""

import argparse
import json
import os
import socket
import subprocess
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket")
    parser.add_argument("--shim")
    parser.add_argument("--home")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--settle", type=float, default=0.0)
    parser.add_argument("--handshake", action="store_true")
    parser.add_argument("--tool", default="echo")
    parser.add_argument("--rss-pid", type=int)
    parser.add_argument("--rss-at", default="")
    args = parser.parse_args()

    if args.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(args.socket)
        reader = sock.makefile("rb")
        write = sock.sendall
    else:
        proc = subprocess.Popen([args.shim], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env={"HOME": args.home, "PATH": os.environ.get("PATH", "")})
        reader = proc.stdout

        def write(data):
            proc.stdin.write(data)
            proc.stdin.flush()

    counter = [0]

    def request(method, params):
        counter[0] += 1
        line = json.dumps({"jsonrpc": "2.0", "id": counter[0], "method": method, "params": params},
                          separators=(",", ":")).encode() + b"\n"
        start = time.perf_counter()
        write(line)
        while True:
            answer = json.loads(reader.readline())
            if answer.get("id") == counter[0]:
                break
        elapsed = (time.perf_counter() - start) * 1000
        if "result" not in answer or answer["result"].get("isError"):
            raise SystemExit("unexpected answer: %s" % answer)
        return elapsed, answer

    if args.handshake:
        request("initialize", {"protocolVersion": "2025-06-18", "clientInfo": {"name": "bench"}})
        names = [t["name"] for t in request("tools/list", {})[1]["result"]["tools"]]
        if "echo" not in names:
            raise SystemExit("no echo tool: %s" % names)
    call = lambda i: request("tools/call", {"name": args.tool, "arguments": {"text": "hello", "n": i}})[0]
    settle_until = time.monotonic() + args.settle
    made = 0
    while made < args.warmup or time.monotonic() < settle_until:
        call(made)
        made += 1
    times = [call(i) for i in range(args.calls)]
    memory = {}
    made += args.calls
    for total in [int(n) for n in args.rss_at.split(",") if n]:
        while made < total:
            call(made)
            made += 1
        memory[str(total)] = rss_kib(args.rss_pid)
    print(json.dumps({"times": times, "memory": memory}))


if __name__ == "__main__":
    main()
