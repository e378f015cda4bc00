"""The page bridge script in the real main window: the published object, language, console, links and keys."""

import os
import time
import unittest

from harness import Shell

OPENER = """[Desktop Entry]
Type=Application
Name=Link recorder
Exec=%s %%u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
"""


def install_test_opener(home):
    """Makes a recorder the user's default program for web, mail and telephone links."""
    record = home / "opened.txt"
    script = home / "record-link"
    script.write_text("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % record)
    script.chmod(0o755)
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    (apps / "tolvo-test-opener.desktop").write_text(OPENER % script)
    config = home / ".config"
    config.mkdir()
    (config / "mimeapps.list").write_text("[Default Applications]\n" + "".join(
        "x-scheme-handler/%s=tolvo-test-opener.desktop\n" % s for s in ("http", "https", "mailto", "tel")))
    return record


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = Shell("bridge", env={"PIRL_LOG": "debug"}).__enter__()
        cls.opened = install_test_opener(cls.shell.home)
        cls.shell.start()
        cls.shell.wait_report("ready")
        cls.reports = cls.shell.collector.reports

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)

    def opened_links(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.opened.exists() and len(self.opened.read_text().splitlines()) >= count:
                break
            time.sleep(0.1)
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def test_published_object(self):
        o = self.reports["object"]
        self.assertNotIn("error", self.reports)
        self.assertEqual(o["type"], "object")
        self.assertFalse(o["writable"])
        self.assertFalse(o["configurable"])
        self.assertEqual((o["version"], o["platform"], o["shellVersion"]), ("2", "quarn", 8))
        self.assertEqual(o["members"], ["version", "platform", "shellVersion", "storeTransport", "storeAdmin",
                                        "appFiles", "agentAccess", "exchangeFolder", "netSockets", "zelk", "oauth",
                                        "openExternalUrl", "webUpdates", "captureView", "printPdf", "hostedApps"])
        self.assertTrue(o["webUpdatesFrozen"])
        self.assertTrue(o["agentAccessFrozen"])
        self.assertTrue(o["htmlClass"])
        self.assertEqual(self.reports["info"]["ok"]["shell"], {"version": os.environ["TOLVO_VERSION"], "platform": "linux"})

    def test_language_console_and_boot_check(self):
        log = self.shell.log()
        self.assertIn("[tolvo] [error] Error: bridge fixture error", log)
        self.assertRegex(log, r"WebCrypto Ed25519 (NOT )?supported: \{")
        deadline = time.monotonic() + 10
        files = []
        while time.monotonic() < deadline and not files:
            files = list((self.shell.home / ".local" / "share").glob("*/ui-language"))
            time.sleep(0.1)
        self.assertEqual([f.read_bytes() for f in files], [b"de"])

    def test_service_workers_are_refused(self):
        sw = self.reports["serviceWorker"]
        if sw != "absent":
            self.assertEqual(sw, {"name": "NotSupportedError", "isDOMException": True,
                                  "message": "Service workers are disabled in the Tolvo desktop app."})

    def test_links_reach_the_system_opener_only_when_allowed(self):
        e = self.reports["openExternal"]
        self.assertEqual(e["notUrl"], {"err": "not a URL"})
        for key in ("own", "local", "file"):
            self.assertEqual(e[key], {"err": "not a link the system opens"}, key)
        self.assertEqual(e["web"], {"ok": "undefined"})
        self.assertEqual(e["mail"], {"ok": "undefined"})
        self.assertEqual(self.reports["windowOpen"], [True, True, True, True])
        links = sorted(self.opened_links(3))
        self.assertEqual(links, ["https://User:pw@example.org:8443/a%20b?q=1#f",
                                 "https://example.net/from-window-open",
                                 "mailto:someone@example.org"])

    def test_unhandled_keys_stop_before_the_window(self):
        self.shell.xdotool("search", "--name", "^Tolvo$", "windowactivate", "--sync")
        time.sleep(0.5)
        for args in (("type", "--delay", "30", "abc"), ("key", "F2"), ("key", "F4")):
            self.shell.xdotool(*args)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "F4" not in self.reports.get("keys", {}).get("seen", []):
            time.sleep(0.1)
        keys = self.reports["keys"]
        self.assertEqual(keys["typed"], "abc")
        self.assertEqual(keys["seen"][-2:], ["F2", "F4"])
        log = self.shell.log()
        self.assertIn("keyboard: keys a page leaves unhandled no longer reach pelk", log)
        self.assertIn("dropped key F2 that the page left unhandled", log)
        self.assertNotIn("dropped key F4", log)
        for typed in "abc":
            self.assertNotIn("dropped key %s " % typed, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
