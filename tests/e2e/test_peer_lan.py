"""The real program's page finds a peer in the local network: two test programs in a network namespace of their own
whose lo carries multicast (never the host's), both bound LAN-only with mDNS (lo allowed and short TTLs through
the test program). The dialer's status lists the listener in "lanPeers", it connects by the bare id with no
address given, and a message goes there and back."""

import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import netns  # noqa: E402

netns.enter_namespace()

from harness import Shell, executable  # noqa: E402


class PeerLan(unittest.TestCase):
    def test_the_page_finds_a_peer_and_connects_by_id(self):
        program = executable("TOLVO_DESKTOP_TEST_EXE")
        # WebKit's bubblewrap sandbox, nested in this user namespace, at times fails to start the web process
        # ("readPIDFromPeer: Unexpected short read"); the page here is the test's own fixture.
        env = {"PIRL_LOG": "info", "TOLVO_TEST_ZELK_MDNS_LO": "1", "TOLVO_TEST_ZELK_MDNS_TTL_S": "5",
               "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}
        with netns.Pair(multicast_lo=True):
            with Shell("peer", program=program, env=env) as listener:
                (listener.build / "role.js").write_text('window.role = "lan-listener";\n')
                listener.start()
                bound = listener.wait_report("bound", timeout=60)
                listener.wait_report("listening", timeout=30)
                with Shell("peer", program=program, env=env) as dialer:
                    (dialer.build / "role.js").write_text(
                        'window.role = "lan-dialer";\nwindow.peer = %s;\n' % json.dumps(bound["endpointId"]))
                    dialer.start()
                    a = dict(dialer.wait_done(timeout=120))
                    b = dict(listener.wait_done(timeout=30))
                    self.assertNotIn("error", a)
                    self.assertNotIn("error", b, b)
                    self.assertIn(bound["endpointId"], a["found"])
                    self.assertEqual(a["connected"]["remoteEndpointId"], bound["endpointId"])
                    self.assertEqual(a["echo"], "over the LAN")
                    self.assertTrue(a["status"]["mdns"])
                    self.assertTrue(b["status"]["mdns"], b)
                    self.assertIn(a["bound"]["endpointId"], b["status"]["lanPeers"])
                    self.assertIn("zelk: bound %s (mdns: true, sockets: [" % bound["endpointId"], listener.log())
                    self.assertIn("zelk: found %s in the local network" % bound["endpointId"][:10], dialer.log())


if __name__ == "__main__":
    unittest.main()
