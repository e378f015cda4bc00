"""Two network namespaces joined by a veth pair, for tests of peers in a local network, without privileges.

The test process re-runs itself inside `unshare -rn` (its own user and network namespace: side A) with
`enter_namespace()`; `Pair` then makes side B, a second network namespace held by a sleeping `unshare -n`, and
joins the two by veth:

    side A  va  10.77.0.1/24  fd77::1/64        side B  vb  10.77.0.2/24  fd77::2/64

Both sides also have their lo up (with multicast on when asked). Programs run on side A as usual and on side B
under `pair.in_b` (an nsenter prefix). `block_udp` / `allow_udp` drop or pass UDP between the two sides with
nftables on side B, optionally leaving some ports through (a relay's). Nothing here touches the host's network.

A test program that is no Python script runs under `python3 netns.py [--multicast-lo] -- program args`, which
does the same and tells it side B in the environment (see the end of this file).

Usage:
    import netns
    netns.enter_namespace()          # first thing in the test script; exits 77 (skipped) where not permitted
    with netns.Pair(multicast_lo=True) as pair:
        subprocess.run(pair.in_b + ["ip", "-br", "addr"])
"""

import os
import shutil
import subprocess
import sys
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
A4, B4 = "10.77.0.1", "10.77.0.2"
A6, B6 = "fd77::1", "fd77::2"
MARK = "TOLVO_TEST_NETNS"


def enter_namespace():
    """Re-runs this script inside its own user and network namespace (once); skips where that is not permitted."""
    if os.environ.get(MARK) == "1":
        return
    for tool in ("unshare", "nsenter", "ip", "nft"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(SKIP)
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        print("skipped: unshare -rn is not permitted here")
        sys.exit(SKIP)
    env = dict(os.environ, **{MARK: "1"})
    os.execvpe("unshare", ["unshare", "-rn", sys.executable] + sys.argv, env)


def _run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


class Pair:
    def __init__(self, multicast_lo=False):
        self.multicast_lo = multicast_lo
        self.holder = None
        self.in_b = None

    def _side(self, prefix, link, v4, v6):
        _run(prefix + ["ip", "link", "set", "lo", "up"])
        if self.multicast_lo:
            _run(prefix + ["ip", "link", "set", "lo", "multicast", "on"])
        _run(prefix + ["ip", "addr", "add", v4 + "/24", "dev", link])
        _run(prefix + ["ip", "-6", "addr", "add", v6 + "/64", "dev", link, "nodad"])
        _run(prefix + ["ip", "link", "set", link, "up"])

    def __enter__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        self.in_b = ["nsenter", "-t", str(self.holder.pid), "-n", "--preserve-credentials"]
        deadline = time.monotonic() + 5
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise RuntimeError("the namespace of side B did not appear")
            time.sleep(0.01)
        _run(["ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"])
        _run(["ip", "link", "set", "vb", "netns", str(self.holder.pid)])
        self._side([], "va", A4, A6)
        self._side(self.in_b, "vb", B4, B6)
        # IPv6 link-local addresses come with the link; wait until they are usable, so multicast can leave.
        deadline = time.monotonic() + 5
        while "tentative" in _run(["ip", "-6", "addr", "show", "dev", "va"]) + _run(
                self.in_b + ["ip", "-6", "addr", "show", "dev", "vb"]):
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        return self

    def block_udp(self, except_ports=()):
        """Drops UDP between the two sides, but for the given ports (either end)."""
        self.allow_udp()
        rules = ["add table inet tolvotest",
                 "add chain inet tolvotest out { type filter hook output priority 0; }",
                 "add chain inet tolvotest in { type filter hook input priority 0; }"]
        keep = ""
        if except_ports:
            ports = ", ".join(str(p) for p in except_ports)
            keep = "udp sport != { %s } udp dport != { %s } " % (ports, ports)
        rules += ["add rule inet tolvotest out oifname vb meta l4proto udp %sdrop" % keep,
                  "add rule inet tolvotest in iifname vb meta l4proto udp %sdrop" % keep]
        result = subprocess.run(self.in_b + ["nft", "-f", "-"], input="\n".join(rules) + "\n", capture_output=True,
                                text=True)
        if result.returncode != 0:
            raise RuntimeError("nft failed: " + result.stderr.strip())

    def allow_udp(self):
        subprocess.run(self.in_b + ["nft", "delete", "table", "inet", "tolvotest"], capture_output=True)

    def __exit__(self, *exc):
        if self.holder:
            self.holder.kill()
            self.holder.wait()


if __name__ == "__main__":
    # python3 netns.py [--multicast-lo] -- program [args...]: runs the program on side A of a fresh Pair, with the
    # pid of side B's holder in TOLVO_TEST_NETNS_B (a test program enters side B with setns on /proc/<pid>/ns/net).
    enter_namespace()
    arguments = sys.argv[1:]
    split = arguments.index("--")
    with Pair(multicast_lo="--multicast-lo" in arguments[:split]) as pair:
        env = dict(os.environ, TOLVO_TEST_NETNS_B=str(pair.holder.pid), TOLVO_TEST_NETNS_B_PREFIX=" ".join(pair.in_b))
        sys.exit(subprocess.run(arguments[split + 1:], env=env).returncode)
