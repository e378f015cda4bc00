"""Two nodes in two network namespaces with zelk-relay on side A, one of its four URLs live. With direct UDP
dropped between the sides (the relay's port let through) a connect by ticket runs over the relay; once UDP passes,
both sides move to a direct path within seconds and log it; dropped again, the connection goes back to the relay
with messages still flowing and everDirect still true. The nodes are the small program zelk-node-test."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import netns  # noqa: E402

netns.enter_namespace()

NODE = os.environ.get("ZELK_NODE_EXE")
RELAY = os.environ.get("ZELK_RELAY_EXE")


class Node:
    """A zelk-node-test process: one command line in, one JSON line out; its log in a file."""

    def __init__(self, prefix, args, log_path):
        self.log_path = log_path
        self.log_file = open(log_path, "w")
        self.proc = subprocess.Popen(prefix + [NODE] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log_file, text=True, env=dict(os.environ, PIRL_LOG="info"))
        self.ready = self._read()

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the node ended; its log:\n" + self.log())
        return json.loads(line)

    def call(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self._read()

    def log(self):
        return Path(self.log_path).read_text()

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log_file.close()


def wait_until(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class RelayPaths(unittest.TestCase):
    def setUp(self):
        if not NODE or not RELAY:
            raise SystemExit("ZELK_NODE_EXE and ZELK_RELAY_EXE must be set")
        self.tmp = Path(tempfile.mkdtemp(prefix="zelk-relay-paths-"))
        self.pair = netns.Pair().__enter__()
        self.addCleanup(self.pair.__exit__, None, None, None)
        subprocess.run([NODE, "--make-cert", netns.A4, str(self.tmp)], check=True)
        ready = self.tmp / "port"
        relay_log = open(self.tmp / "relay.log", "w")
        self.addCleanup(relay_log.close)
        self.relay = subprocess.Popen([RELAY, "--listen", netns.A4 + ":0", "--cert", str(self.tmp / "cert.pem"),
                                       "--key", str(self.tmp / "key.pem"), "--ready-file", str(ready)],
                                      stderr=relay_log)
        self.addCleanup(self.relay.wait)
        self.addCleanup(self.relay.terminate)
        self.assertTrue(wait_until(lambda: ready.exists() and ready.read_text().strip(), 10), "the relay did not start")
        self.port = int(ready.read_text())
        self.live = "https://%s:%d/" % (netns.A4, self.port)
        dead = ["https://%s:%d/" % (netns.A4, p) for p in (1, 2, 3)]
        relays = ";".join([dead[0], dead[1], self.live, dead[2]])
        self.pair.block_udp(except_ports=[self.port])
        args = ["--relays", relays, "--ca", str(self.tmp / "cert.pem"), "--online-wait-ms", "8000",
                "--probe-ms", "200", "--silence-ms", "1500"]
        self.b = Node(self.pair.in_b, ["--key", "b"] + args, self.tmp / "b.log")
        self.addCleanup(self.b.close)
        self.a = Node([], ["--key", "a"] + args, self.tmp / "a.log")
        self.addCleanup(self.a.close)

    def info(self, node, stream):
        info = node.call("info " + stream)
        self.assertNotIn("error", info)
        return info

    def test_relayed_then_direct_then_relayed(self):
        a, b = self.a, self.b
        a_short, b_short = a.ready["endpointId"][:10], b.ready["endpointId"][:10]
        for node in (a, b):
            self.assertNotIn("no home relay", node.log())
            self.assertEqual(node.call("status")["homeRelay"], self.live)
        self.assertEqual(b.call("listen"), {})
        ticket = b.call("ticket")["ticket"]

        stream = a.call("connect " + ticket)
        self.assertNotIn("error", stream, a.log())
        stream = stream["id"]
        self.assertEqual(a.call("send %s over the relay" % stream), {"echo": "over the relay"})
        for node, sid in ((a, stream), (b, "i1")):
            info = self.info(node, sid)
            self.assertEqual(info["selected"]["kind"], "relay")
            self.assertEqual(info["selected"]["addr"], self.live)
            self.assertFalse(info["direct"])
            self.assertFalse(info["everDirect"])

        self.pair.allow_udp()
        out = "zelk: outgoing connection to %s now via direct " % b_short
        inbound = "zelk: inbound connection from %s now via direct " % a_short
        self.assertTrue(wait_until(lambda: out in a.log()), a.log())
        self.assertTrue(wait_until(lambda: inbound in b.log()), b.log())
        self.assertEqual(a.call("send %s direct" % stream), {"echo": "direct"})
        for node, sid in ((a, stream), (b, "i1")):
            info = self.info(node, sid)
            self.assertTrue(info["direct"], info)
            self.assertTrue(info["everDirect"])
            self.assertEqual([p["kind"] for p in info["paths"]], ["relay", "direct"])

        self.pair.block_udp(except_ports=[self.port])
        self.assertTrue(wait_until(lambda: self.info(a, stream)["selected"]["kind"] == "relay"), a.log())
        for i in range(5):
            self.assertEqual(a.call("send %s again %d" % (stream, i)), {"echo": "again %d" % i})
        self.assertTrue(wait_until(lambda: self.info(b, "i1")["selected"]["kind"] == "relay"), b.log())
        for node, sid in ((a, stream), (b, "i1")):
            info = self.info(node, sid)
            self.assertFalse(info["direct"])
            self.assertTrue(info["everDirect"])
        self.assertIn("zelk: outgoing connection to %s now via relay %s" % (b_short, self.live), a.log())


if __name__ == "__main__":
    unittest.main()
