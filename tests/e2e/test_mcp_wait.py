"""tolvo-mcp waiting for a gateway it may not use: a support folder that others could reach, or one owned by
another user, is refused on every attempt even while a listener is there; without HOME there is no folder at all.
Each case starts the desktop program beside it, waits its 45 seconds and ends with the last attempt's reason. The
cases run side by side, so the whole takes one wait."""

import os
import shutil
import time
import unittest

from mcp_gateway import Bridge, Gateway, install_bin, started, temp_home

REFUSED = "Tolvo Desktop did not accept the connection (%s). Is agent access possible in this version of Tolvo?"


class Wait(unittest.TestCase):
    def test_refused_folders_and_no_home_end_after_the_wait(self):
        cases = [("mode 0750", 0o750, None, True), ("mode 0701", 0o701, None, True), ("no HOME", None, None, False)]
        if os.geteuid() == 0:
            cases.append(("another user's", 0o700, 65534, True))
        runs = []
        for what, mode, owner, has_home in cases:
            root = temp_home()
            self.addCleanup(shutil.rmtree, root, True)
            home = root / "home"
            home.mkdir()
            gateway = None
            if has_home:
                gateway = Gateway(home, mode=mode)
                if owner is not None:
                    os.chown(gateway.folder, owner, owner)
                self.addCleanup(gateway.close)
                bin_ = install_bin(root)
            else:
                bin_ = install_bin(root, desktop="#!/bin/sh\n")  # without HOME the stub has nowhere to write
            bridge = Bridge(home if has_home else None, program=bin_ / "tolvo-mcp", env={"DISPLAY": ":0"})
            self.addCleanup(bridge.kill)
            runs.append((what, home, bin_, gateway, bridge, time.monotonic()))

        for what, home, bin_, gateway, bridge, began in runs:
            with self.subTest(what):
                self.assertEqual(bridge.wait(timeout=60), 1)
                self.assertGreaterEqual(time.monotonic() - began, 45)
                reason = "no home folder" if gateway is None else "%s is not a private folder of this user" % gateway.folder
                self.assertEqual(bridge.stderr().decode(),
                                 "[tolvo-mcp] starting %s/tolvo-desktop\n[tolvo-mcp] %s\n" % (bin_, REFUSED % reason))
                self.assertEqual(bridge.rest(), [])
                if gateway is not None:
                    started(home)
                    self.assertTrue(gateway.links.empty())  # the listener was never reached


if __name__ == "__main__":
    unittest.main(verbosity=2)
