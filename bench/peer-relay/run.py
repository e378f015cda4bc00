"""Relay benchmark: a stream between two nodes relayed through zelk-relay, against its floor, on loopback.

1. The floor (bench_relay_floor): 256 MiB (--mib) in datagram-sized frames (1,200-byte payloads, --payload, as QUIC
   packets over the relay are) from a bare TLS client through a bare TLS forwarder to a bare TLS receiver; the
   median of --rounds transfers.
2. The relay server alone: the same bare client and receiver through zelk-relay in place of the bare forwarder,
   logged in first (untimed); the relay drops what would overfill a queue, so the share of bytes delivered is shown.
3. The relayed stream: two nodes bound against zelk-relay with direct UDP out of reach, 256 MiB in 1 MiB messages
   over one relayed stream. Goal: at most 2 times the floor's time. Also printed there: the time to online and
   the time from allowing UDP to a direct path.
4. Discovery: bench_relay_stream --discovery under tests/support/netns.py (two network namespaces joined by veth;
   mDNS never runs in the host's network): a node on each side bound at once with mDNS, timed until each has found
   the other. Skipped where network namespaces are not permitted.

Usage: run.py --floor PATH --relay PATH --stream PATH [--rounds R] [--mib N] [--payload N]
"""

import argparse
import json
import os
import subprocess
import sys

GOAL = 2.0
TIMEOUT = 1800
NETNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "netns.py")
SKIPPED = 77


def frames_side(args, relay=None):
    """bench_relay_floor's JSON line: through its bare forwarder, or through `relay`."""
    argv = [args.floor, "--rounds", str(args.rounds), "--mib", str(args.mib), "--payload", str(args.payload)]
    if relay:
        argv += ["--relay", relay]
    done = subprocess.run(argv, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError("bench_relay_floor failed: %s" % done.stderr.decode()[-2000:])
    return json.loads(done.stdout)


def show(name, side):
    print("%s: %d MiB in %d-byte frames (%d rounds)" % (name, side["mib"], side["payload"], len(side["rounds"])))
    print("  median %.3f s (%.0f MiB/s); rounds %s; delivered %s" %
          (side["median"], side["mib"] / side["median"], ", ".join("%.3f" % s for s in side["rounds"]),
           ", ".join("%.1f%%" % (100 * d) for d in side["delivered"])))


def relayed_side(args):
    """bench_relay_stream's JSON line: two nodes bound against a zelk-relay of their own, direct UDP dropped, one
    relayed stream of args.mib MiB in 1 MiB messages, args.rounds times; then UDP let through, timed to a direct
    path. Discovery (mDNS) is not part of it."""
    argv = [args.stream, "--relay-program", args.relay, "--mib", str(args.mib), "--rounds", str(args.rounds)]
    done = subprocess.run(argv, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError("bench_relay_stream failed: %s" % done.stderr.decode()[-2000:])
    return json.loads(done.stdout)


def discovery_side(args):
    """bench_relay_stream --discovery's JSON line, or None where netns.py cannot make the namespaces."""
    argv = [sys.executable, NETNS, "--", args.stream, "--discovery", "--rounds", str(args.rounds)]
    done = subprocess.run(argv, capture_output=True, timeout=TIMEOUT, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    if done.returncode == SKIPPED:
        return None
    if done.returncode != 0:
        raise RuntimeError("bench_relay_stream --discovery failed: %s" % done.stderr.decode()[-2000:])
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--floor", required=True, help="bench_relay_floor")
    parser.add_argument("--relay", required=True, help="zelk-relay")
    parser.add_argument("--stream", required=True, help="bench_relay_stream")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--payload", type=int, default=1200)
    args = parser.parse_args()

    floor = frames_side(args)
    show("floor, a bare TLS forwarder", floor)
    alone = frames_side(args, args.relay)
    show("zelk-relay in its place", alone)
    print("  ratio to the floor %.2f" % (alone["median"] / floor["median"]))

    relayed = relayed_side(args)
    ratio = relayed["median"] / floor["median"]
    print("relayed stream: %d MiB in 1 MiB messages, median %.3f s; ratio %.2f (goal: at most %.1f) -> %s" %
          (args.mib, relayed["median"], ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    for key, name in (("online", "time to online"), ("to_direct", "from allowing UDP to a direct path")):
        if key in relayed:
            print("  %s: %.3f s" % (name, relayed[key]))
    found = discovery_side(args)
    if found is None:
        print("  discovery time: skipped (network namespaces are not permitted here)")
    else:
        print("  discovery time (bind to both nodes found, mDNS over veth): median %.3f s; rounds %s" %
              (found["discovery"], ", ".join("%.3f" % s for s in found["discovery_rounds"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
