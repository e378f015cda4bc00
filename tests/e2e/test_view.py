"""View services from the page of the real window: snapshots with the overlays put in.

The fixture has a red and a blue block on green and a tile whose page refuses framing (magenta), which the shell
covers with a native overlay. The page takes its captures once the overlay is there and reports each outcome; the
test decodes the PNGs and looks at their pixels.
"""

import base64
import unittest

import png
from harness import Shell, executable

GREEN, RED, BLUE, MAGENTA = (0, 255, 0, 255), (255, 0, 0, 255), (0, 0, 255, 255), (255, 0, 255, 255)
DENY = ({"Content-Type": "text/html", "X-Frame-Options": "DENY"},
        b"<!doctype html><html><body style='margin:0;background:#ff00ff'></body></html>")


def run_view(env=None):
    with Shell("view", program=executable("TOLVO_DESKTOP_TEST_EXE"), env={"PIRL_LOG": "info", **(env or {})}) as shell:
        shell.collector.served["/deny"] = DENY
        shell.start()
        reports = dict(shell.wait_done(timeout=90))
        return reports, shell.log()


def picture(outcome):
    assert "ok" in outcome, outcome
    assert outcome["ok"]["contentType"] == "image/png"
    return png.read(base64.b64decode(outcome["ok"]["base64"]))


class Capture(unittest.TestCase):
    def test_blocks_and_overlay_in_one_picture(self):
        reports, log = run_view()
        width, height, rows = picture(reports["whole"])
        self.assertEqual((width, height), (600, 400))
        for (x, y), color in {(60, 35): RED, (240, 140): BLUE, (400, 95): MAGENTA, (305, 25): MAGENTA,
                              (494, 164): MAGENTA, (150, 300): GREEN, (296, 95): GREEN, (400, 175): GREEN}.items():
            self.assertEqual(rows[y][x], color, (x, y))

        # Partly outside the view: the region's size, transparent where it leaves the view.
        width, height, rows = picture(reports["outside"])
        self.assertEqual((width, height), (200, 200))
        self.assertEqual(rows[10][10][3], 0)
        self.assertEqual(rows[10][120][3], 0)
        self.assertEqual(rows[80][80], RED)  # the page's 30,30
        self.assertEqual(rows[150][150], GREEN)
        self.assertEqual(picture(reports["smallest"])[:2], (1, 1))

        self.assertEqual(reports["narrow"], {"error": "invalid region"})
        self.assertEqual(reports["far"], {"error": "invalid region"})
        self.assertEqual(reports["touching"], 0)  # the overlay's left edge is the region's right edge
        self.assertEqual(reports["overlapping"], 1)
        self.assertNotIn("capture: overlay", log)

    def test_a_failing_overlay_is_left_out(self):
        reports, log = run_view({"TOLVO_TEST_SNAPSHOT": "overlays-fail"})
        width, height, rows = picture(reports["whole"])
        self.assertNotEqual(rows[95][400], MAGENTA)
        self.assertEqual(rows[35][60], RED)
        self.assertEqual(reports["overlapping"], 0)
        self.assertRegex(log, r"capture: overlay webtile-\d+ failed: refused by the test")

    def test_a_snapshot_that_never_comes_times_out(self):
        reports, _ = run_view({"TOLVO_TEST_SNAPSHOT": "main-hangs", "TOLVO_TEST_SNAPSHOT_WAIT_MS": "300"})
        self.assertEqual(reports["whole"], {"error": "the snapshot timed out"})
        self.assertEqual(reports["touching"], "the snapshot timed out")


if __name__ == "__main__":
    unittest.main()
