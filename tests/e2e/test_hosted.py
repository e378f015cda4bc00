"""Hosted applications in the real window: requests on tolvoapp:// served by the page, the shortened time-out,
the relay pages and the WebRTC blocker.

The fixture build's page serves a small hosted application from memory (fixtures/hosted/checks.js). This
WebKitGTK has no WebRTC, so the test program puts stand-in constructors into every frame before the blocker runs.
"""

import unittest

from harness import Shell, executable

TIMEOUT_MS = 1500
BLOCKED = {"type": "undefined", "webkit": "undefined", "blocked": True, "allowed": False}
HOSTED = "tolvoapp://app-abc-def/"


class Hosted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = Shell("hosted", program=executable("TOLVO_DESKTOP_TEST_EXE"),
                          env={"TOLVO_TEST_HOSTED_TIMEOUT_MS": str(TIMEOUT_MS), "TOLVO_TEST_RTC_STANDINS": "1"}
                          ).__enter__()
        cls.shell.start()
        cls.reports = cls.shell.wait_done(timeout=90)
        cls.log = cls.shell.log()
        cls.app = cls.reports["app"]

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)

    def test_the_page_serves_the_hosted_application(self):
        self.assertNotIn("error", self.reports)
        self.assertEqual(self.reports["hostedApps"], {"scheme": "tolvoapp", "relayOrigin": "tolvoapp://tolvo-relay"})
        app = self.app
        self.assertEqual(app["href"], HOSTED + "index.html?x=1")
        # Numbered in arrival order, each with its full URL; the third answered by the page itself by its id.
        self.assertEqual(app["served"][:3], [HOSTED + "index.html?x=1", HOSTED + "app.js", HOSTED + "pixel.svg"])
        self.assertEqual(self.reports["thirdAnsweredByPage"], {"url": HOSTED + "pixel.svg", "answered": {"ok": None}})
        self.assertEqual(app["image"], 3)
        self.assertEqual(app["outOfOrder"], ["one", "two"])
        h = app["headers"]
        self.assertEqual((h["status"], h["body"], h["kept"], h["encoding"]), (200, "hello", "yes", None))
        self.assertNotEqual(h["length"], "999")

    def test_refusals_and_failed_answers(self):
        app = self.app
        self.assertEqual((app["post"]["status"], app["post"]["body"]), (405, "method not allowed"))
        self.assertEqual((app["status99"]["status"], app["status99"]["body"]), (500, "invalid status code"))
        self.assertEqual((app["crlf"]["status"], app["crlf"]["body"]), (500, "failed to parse header value"))
        self.assertEqual(app["invoke"], {"shellLog": {"err": "not allowed"}, "respond": {"err": "not allowed"}})
        self.assertNotIn("from hosted", self.log)
        self.assertNotIn("injected=1", self.log)

    def test_an_unanswered_request_times_out_once(self):
        never = self.app["never"]
        self.assertEqual((never["status"], never["body"]), (504, "Tolvo did not answer"))
        self.assertEqual(self.log.count("hosted app request timed out: "), 1, self.log)
        self.assertIn("[tolvo_desktop_lib::hosted] [warning] hosted app request timed out: " + HOSTED + "never.txt",
                      self.log)
        self.assertEqual(self.app["lateAnswer"], {"ok": None})
        self.assertEqual(self.app["served"][self.app["neverId"] - 1], HOSTED + "never.txt")

    def test_webrtc_is_blocked_in_hosted_frames_and_their_children(self):
        main = self.reports["mainRtc"]
        self.assertEqual(main, {"type": "function", "webkit": "function", "hasBlocked": False, "hasAllowed": False})
        self.assertEqual(self.app["rtc"], BLOCKED)
        self.assertTrue(self.app["rtcFixed"])
        # Read at once after insertion, before the child's own document starts, and again by the child itself.
        self.assertEqual(self.app["appended"], BLOCKED)
        self.assertEqual(self.app["markup"], BLOCKED)
        for name, child in self.reports["children"].items():
            self.assertEqual(child["rtc"], BLOCKED, name)

    def test_the_opt_in_keeps_webrtc_for_its_origin_but_not_on_the_relay(self):
        allowed = self.reports["allowed"]
        kept = {"type": "function", "webkit": "function", "allowed": True}
        self.assertEqual(allowed["page"]["rtc"], kept)
        self.assertEqual(allowed["child"]["rtc"], kept)
        self.assertEqual(self.reports["relay"]["state"]["href"], "tolvoapp://tolvo-relay/foreign-frame.html?tolvoWebRtc=1")
        relay = dict(self.reports["relay"]["state"])
        del relay["href"]
        self.assertEqual(relay, BLOCKED)

    def test_relay_pages_load_framed_with_their_headers(self):
        relay = self.reports["relay"]
        # The HTML page loaded framed by tolvo://app and reported; its script's text never ran as a script.
        self.assertEqual(relay["pageHeaders"], {
            "content-type": "text/html; charset=utf-8", "cache-control": "no-cache",
            "content-security-policy": "frame-ancestors tolvo://app tolvoapp:; object-src 'none'; base-uri 'none'",
            "x-content-type-options": "nosniff", "referrer-policy": "no-referrer"})
        self.assertEqual(relay["scriptHeaders"]["content-security-policy"],
                         "default-src 'none'; frame-ancestors 'none'")
        self.assertEqual(relay["scriptHeaders"]["content-type"], "text/javascript; charset=utf-8")
        self.assertFalse(self.reports["relayScriptRan"])


if __name__ == "__main__":
    unittest.main()
