"""Two real programs, each with its own HOME and node, over loopback QUIC. The listener binds LAN-only through a
raw zelk_call, listens and reports its ticket; the dialer binds through the page member (its online wait cut to one
second by the test program), connects by that ticket and writes first. Messages of 0 B, 10 B, 4 MiB and 32 MiB go
both ways byte for byte; status and info keep their key order; the dialer's close ends the listener's read; a
rebind with the same key keeps the id and leaves the old stream closed."""

import json
import re
import unittest

from harness import Shell, executable

ID = re.compile(r"^[0-9a-f]{64}$")


class Peer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = executable("TOLVO_DESKTOP_TEST_EXE")
        env = {"PIRL_LOG": "info", "TOLVO_TEST_ZELK_ONLINE_WAIT_MS": "1000"}
        cls.listener = Shell("peer", program=program, env=env).__enter__()
        (cls.listener.build / "role.js").write_text('window.role = "listener";\n')
        cls.listener.start()
        ticket = cls.listener.wait_report("ticket", timeout=60)
        cls.dialer = Shell("peer", program=program, env=env).__enter__()
        (cls.dialer.build / "role.js").write_text('window.role = "dialer";\nwindow.ticket = %s;\n' % json.dumps(ticket))
        cls.dialer.start()
        cls.a = cls.dialer.wait_done(timeout=180)
        cls.b = cls.listener.wait_done(timeout=60)
        cls.a = dict(cls.a)
        cls.b = dict(cls.b)

    @classmethod
    def tearDownClass(cls):
        for shell in (cls.dialer, cls.listener):
            shell.__exit__(None, None, None)

    def test_binds_and_the_ticket(self):
        self.assertNotIn("error", self.a)
        self.assertNotIn("error", self.b)
        b, a = self.b["bound"], self.a["bound"]
        self.assertEqual(list(b), ["endpointId", "port"])
        self.assertRegex(b["endpointId"], ID)
        self.assertIsInstance(b["port"], int)
        self.assertTrue(self.b["ticket"].startswith("endpoint"))
        self.assertEqual(self.a["connected"]["remoteEndpointId"], b["endpointId"])
        self.assertEqual(self.b["accepted"]["remoteEndpointId"], a["endpointId"])
        self.assertIn("zelk: no home relay within 1 s, continuing (LAN only for now)", self.dialer.log())
        self.assertNotIn("no home relay", self.listener.log())
        self.assertIn("zelk: bound %s (mdns: false, sockets: [" % b["endpointId"], self.listener.log())

    def test_messages_both_ways_byte_for_byte(self):
        sizes = [0, 10, 4 << 20, 32 << 20]
        self.assertEqual(self.b["got"], [{"size": s, "ok": True, "empty": s == 0} for s in sizes])
        self.assertEqual(self.a["got"], [{"size": s, "ok": True} for s in sizes])

    def test_status_and_info_keep_their_key_order(self):
        for side in (self.a, self.b):
            status = side["status"]
            self.assertEqual(list(status), ["endpointId", "homeRelay", "directAddresses", "boundSockets", "mdns",
                                            "lanPeers", "openStreams"])
            self.assertIsNone(status["homeRelay"])
            self.assertFalse(status["mdns"])
            self.assertEqual(status["openStreams"], 1)
            info = side["info"]
            self.assertEqual(list(info), ["remoteEndpointId", "outgoing", "direct", "everDirect", "selected", "paths",
                                          "ageMs"])
            self.assertTrue(info["direct"])
            self.assertTrue(info["everDirect"])
            self.assertEqual(list(info["selected"]), ["kind", "addr", "selected", "rttMs"])
            self.assertEqual(info["selected"]["kind"], "direct")
            self.assertIn(info["selected"], info["paths"])
        self.assertTrue(self.a["info"]["outgoing"])
        self.assertFalse(self.b["info"]["outgoing"])
        self.assertRegex(self.dialer.log(), r"zelk: connected to [0-9a-f]{10} via direct ")
        self.assertRegex(self.listener.log(), r"zelk: inbound connection from [0-9a-f]{10} via direct ")

    def test_close_ends_the_peers_read_and_a_rebind_keeps_the_id(self):
        self.assertEqual(self.b["end"], {"ok": None})
        self.assertEqual(self.a["rebound"], self.a["bound"])
        self.assertEqual(self.a["oldStream"], {"err": "Zelk stream is closed"})


if __name__ == "__main__":
    unittest.main()
