"""Passkey benchmark: passkey_get from the page, against the keyring work it needs plus a bare IPC round trip.

Every side talks to the same gnome-keyring on a private session bus (tests/e2e/keyring.py), which holds one passkey
that bench_passkey_floor stored as tolvo-desktop stores them:
  shell  tolvo-desktop-test, the user's consent given by its seam (TOLVO_TEST_PASSKEY_CONSENT=yes, no dialog): the
         page's invoke of passkey_get for that passkey, timed by the IPC benchmark's page (../ipc/fixture/);
  ipc    bench_bare_window with the same page and arguments: the bare round trip of the IPC benchmark;
  keyring bench_passkey_floor: the same libsecret search, secret load, JSON reading and HMAC in one bare thread.
The floor is the sum of the ipc and keyring medians. Runs of the three alternate, --rounds of each, and their calls
are pooled. The shell's answer must carry the same PRF output as the floor's. Prints p50 and p99 of each side, the
ratio of the shell's p50 to the floor's and the machine's load averages before and after.
Goal: the shell at most 1.5 times the floor at p50.

Usage: run.py --tolvo PATH --bare PATH --floor PATH [--calls N] [--rounds R]
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402
from keyring import Keyring  # noqa: E402  (tests/e2e, on the path through benchlib)

HERE = Path(__file__).resolve().parent
PAGE = HERE.parent / "ipc" / "fixture"
GOAL = 1.5
RP = "tolvo.app"
SALT = "YmVuY2gtc2FsdA=="  # "bench-salt"
TIMEOUT = 600


def floor_run(floor, env, credential, calls):
    done = subprocess.run([floor, "get", RP, credential, SALT, str(calls)], env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError("bench_passkey_floor failed: %s" % done.stderr)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop test program")
    parser.add_argument("--bare", required=True, help="the bench_bare_window executable")
    parser.add_argument("--floor", required=True, help="the bench_passkey_floor executable")
    parser.add_argument("--calls", type=int, default=300, help="timed calls of each side per run (default 300)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side (default 3)")
    args = parser.parse_args()
    load_before = os.getloadavg()

    times = {"shell": [], "ipc": [], "keyring": []}
    with Keyring() as keyring, benchlib.Bench() as bench:
        floor_env = {"PATH": os.environ["PATH"], "HOME": str(keyring.tmp), **keyring.env}
        stored = subprocess.run([args.floor, "store", RP], env=floor_env, capture_output=True, text=True, timeout=60)
        if stored.returncode != 0:
            raise RuntimeError("could not store the passkey: %s" % stored.stderr)
        credential = stored.stdout.strip()
        request = {"rpId": RP, "challenge": "AAECAwQFBgc=", "allowCredentialIds": [credential], "prfSalt": SALT}
        setup = "window.benchCalls = %d;\nwindow.benchCommand = \"passkey_get\";\nwindow.benchArgs = %s;\n" % (
            args.calls, json.dumps({"request": request}))
        page = bench.page_folder("page", PAGE, setup)
        shell = [str(bench.install(args.tolvo, page))]
        bare = [str(Path(args.bare).resolve()), str(page)]
        bench.extra_env = {**keyring.env, "TOLVO_TEST_PASSKEY_CONSENT": "yes"}
        expected = None
        for i in range(args.rounds):
            order = ["shell", "ipc", "keyring"]
            for side in order[i % 3:] + order[:i % 3]:
                if side == "keyring":
                    result = floor_run(args.floor, floor_env, credential, args.calls)
                    expected = result["prfFirst"]
                else:
                    result = bench.page_result(shell if side == "shell" else bare, TIMEOUT)
                    if side == "shell":
                        first = result["first"]
                        if not first["resolved"] or "prfFirst" not in first["value"]:
                            raise RuntimeError("passkey_get did not answer a PRF output: %s" % first)
                        shell_prf = first["value"]["prfFirst"]
                times[side].extend(result["times"])
        if shell_prf != expected:
            raise RuntimeError("the shell's PRF output %s is not the floor's %s" % (shell_prf, expected))
    load_after = os.getloadavg()

    print("passkey_get round trip, %d calls of each side over %d runs (ms):" % (args.calls * args.rounds, args.rounds))
    p50 = {}
    for side in ("shell", "ipc", "keyring"):
        values = times[side]
        p50[side] = benchlib.percentile(values, 50)
        print("  %-7s p50 %.3f   p99 %.3f   mean %.3f" % (side, p50[side], benchlib.percentile(values, 99),
                                                          sum(values) / len(values)))
    floor = p50["ipc"] + p50["keyring"]
    ratio = p50["shell"] / floor
    print("  floor (ipc + keyring) at p50 %.3f; shell/floor %.2f (goal: at most %.1f) -> %s"
          % (floor, ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    print("  load averages (1, 5, 15 min): before %.1f %.1f %.1f, after %.1f %.1f %.1f on %d processors"
          % (*load_before, *load_after, os.cpu_count()))


if __name__ == "__main__":
    main()
