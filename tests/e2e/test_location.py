"""The page's location from the real window, with the test program's fixed position in place of GeoClue.

The first request asks the user in a dialog on the main window; the answer is kept in the data folder, so after a
restart nothing asks. Requests made while the dialog is open are answered together. A tile overlay that
asks for the location is refused. Without the fixed position the program asks GeoClue on the system bus: on a
private bus where nothing provides it, an allowed request fails at once with GeoClue's error.
"""

import json
import re
import signal
import time
import unittest

import private_bus
from harness import Shell, executable

TILE = ({"Content-Type": "text/html", "X-Frame-Options": "DENY"},
        b"<!doctype html><body><script>navigator.geolocation.getCurrentPosition(() => {}, () => {});</script></body>")


class LocationShell(Shell):
    def __init__(self, env=None):
        super().__init__("geo", program=executable("TOLVO_DESKTOP_TEST_EXE"),
                         env={"PIRL_LOG": "info", "TOLVO_TEST_LOCATION": "52.52,13.405,25", **(env or {})})
        self.steps = 0

    def __enter__(self):
        super().__enter__()
        self.collector.served["/geo-tile"] = TILE
        self.collector.served["/step"] = ({"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"},
                                          b'{"n":0}')
        return self

    def step(self):
        self.steps += 1
        self.collector.served["/step"] = ({"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"},
                                          json.dumps({"n": self.steps}).encode())
        return self.steps

    def dialog(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^Location$").stdout.split()
            if found:
                return found[0]
            time.sleep(0.2)
        return None

    def answer(self, key):
        dialog = self.dialog()
        assert dialog, "no location dialog:\n" + self.log()
        self.xdotool("windowfocus", "--sync", dialog)
        self.xdotool("key", key)

    def positions(self, n):
        """The two answers of step n."""
        self.wait_for(lambda events: sum(name.startswith("pos-%d-" % n) for name, _ in events) == 2,
                      "the answers of step %d" % n)
        with self.collector.lock:
            return [(name, value) for name, value in self.collector.events if name.startswith("pos-%d-" % n)]


PLACE = {"lat": 52.52, "lon": 13.405, "acc": 25}


class Location(unittest.TestCase):
    def test_allow_delivers_the_position_and_is_kept(self):
        with LocationShell() as shell:
            shell.start()
            n = shell.step()
            shell.answer("Return")
            # Both waited for the one dialog (their order is checked in the unit tests: the reports race here).
            self.assertEqual(sorted(shell.positions(n)), [("pos-%d-0" % n, PLACE), ("pos-%d-1" % n, PLACE)])
            log = shell.log()
            self.assertRegex(log, r"fixed location: (start, )?high accuracy true")  # WebKit may say it after the start
            self.assertIn("geolocation: authorization allowed", log)
            deadline = time.monotonic() + 20  # the overlay asks once its page has loaded
            while "geolocation request from another webview denied" not in log and time.monotonic() < deadline:
                time.sleep(0.2)
                log = shell.log()
            self.assertIn("geolocation request from another webview denied", log)
            self.assertIn("web tile geo: overlay", log)

            shell.stop()
            n = shell.step()  # the restarted page takes this step at once
            shell.start()
            self.assertEqual([v for _, v in shell.positions(n)], [PLACE, PLACE])
            self.assertIsNone(shell.dialog(timeout=1))

    def test_dont_allow_refuses_now_and_later(self):
        with LocationShell() as shell:
            shell.start()
            n = shell.step()
            shell.answer("Escape")
            self.assertEqual([v["code"] for _, v in shell.positions(n)], [1, 1])
            n = shell.step()
            self.assertEqual([v["code"] for _, v in shell.positions(n)], [1, 1])
            self.assertIsNone(shell.dialog(timeout=1))
            self.assertIn("geolocation: authorization denied", shell.log())

    def test_without_geoclue_an_allowed_request_fails_with_its_error(self):
        # The product's own source, GeoClue, on a system bus of the test's own where no one owns its name and
        # nothing is started on demand: the machine's GeoClue, if any, never answers.
        with LocationShell(env={"TOLVO_TEST_LOCATION": None}) as shell:
            bus, address = private_bus.start(shell.tmp, "system")
            try:
                shell.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = address
                shell.start()
                n = shell.step()
                shell.answer("Return")
                answers = [v for _, v in shell.positions(n)]  # within the wait: GeoClue's client fails, never hangs
                log = shell.log()
                logged = re.findall(r"geolocation: GeoClue failed: (.+)", log)
                self.assertTrue(logged, log)
                self.assertIn("org.freedesktop.GeoClue2", logged[0])
                self.assertEqual(answers, [{"code": 2, "message": logged[0].strip()}] * 2)  # POSITION_UNAVAILABLE
                self.assertIn("geolocation: authorization allowed", log)
            finally:
                bus.send_signal(signal.SIGTERM)
                bus.wait(10)


if __name__ == "__main__":
    unittest.main()
