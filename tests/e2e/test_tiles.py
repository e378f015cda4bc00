"""Web tiles: tile iframes whose pages refuse framing get native overlays, exactly over their visible part.

The fixture frames three pages of the collector: /deny (X-Frame-Options DENY, magenta), /csp (frame-ancestors
'none', magenta, inside a container that cuts it) and /ok (no framing headers, yellow). Xvfb keeps its screen in
a file (-fbdir), which the test reads for the pixel checks; clicks are real X events through xdotool. The page
also calls web_tile_nav itself, past its own check of the action, and a run of the test program whose main thread
is late with the overlay's history flags shows the 2-second fallback to the load count.
"""

import json
import shutil
import struct
import time
import unittest

from harness import HERE, Shell, executable
from test_bridge import install_test_opener

MAGENTA = (255, 0, 255)
SOURCE = HERE.parent.parent

PAGE = """<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%%; background: %s; }
a { position: absolute; display: block; width: 80px; height: 30px; background: #333; color: #fff; }
</style></head><body>%s</body></html>"""


def tile_page(color, links=""):
    return PAGE % (color, links)


def links(origin, localhost):
    return ('<a id="next" href="%s/deny2" style="left:40px;top:40px">next</a>'
            '<a href="mailto:tiles@example.com" style="left:140px;top:40px">mail</a>'
            '<a href="https://example.com/blank" target="_blank" style="left:40px;top:100px">blank</a>'
            '<a href="%s/" style="left:140px;top:100px">local</a>' % (origin, localhost))


class TileShell(Shell):
    def xvfb_options(self):
        self.fbdir = self.tmp / "fb"
        self.fbdir.mkdir()
        return ["-fbdir", str(self.fbdir)]

    def screen(self):
        """The screen as rows of (r, g, b), read from Xvfb's XWD frame buffer file."""
        data = (self.fbdir / "Xvfb_screen0").read_bytes()
        header = struct.unpack(">25I", data[:100])
        size, width, height, bpp, per_line, ncolors = header[0], header[4], header[5], header[11], header[12], header[19]
        start = size + ncolors * 12
        assert bpp == 32, bpp
        return Screen(data[start:], width, height, per_line)


class Screen:
    def __init__(self, pixels, width, height, per_line):
        self.pixels, self.width, self.height, self.per_line = pixels, width, height, per_line

    def at(self, x, y):
        o = y * self.per_line + x * 4
        b, g, r = self.pixels[o], self.pixels[o + 1], self.pixels[o + 2]
        return (r, g, b)

    def find(self, color):
        for y in range(self.height):
            for x in range(self.width):
                if self.at(x, y) == color:
                    return x, y
        return None


class Tiles(unittest.TestCase):
    def serve(self, shell):
        """The tile pages and the page's steps; gives the collector's origin and go(name), which runs one step."""
        origin = shell.collector.origin
        localhost = origin.replace("127.0.0.1", "localhost")
        served = shell.collector.served
        served["/deny"] = ({"Content-Type": "text/html", "X-Frame-Options": "DENY"},
                           tile_page("#ff00ff", links(origin, localhost)).encode())
        served["/deny2"] = ({"Content-Type": "text/html", "X-Frame-Options": "DENY"},
                            tile_page("#ff00ff").encode())
        served["/csp"] = ({"Content-Type": "text/html", "Content-Security-Policy": "frame-ancestors 'none'"},
                          tile_page("#ff00ff").encode())
        served["/ok"] = ({"Content-Type": "text/html"}, tile_page("#ffff00").encode())
        step = [0]

        def go(name):
            step[0] += 1
            served["/step"] = ({"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"},
                               json.dumps({"n": step[0], "name": name}).encode())
            shell.wait_for(lambda events: ("step", step[0]) in events, "step " + name)
            return step[0]

        served["/step"] = ({"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"}, b'{"n":0}')
        return origin, go

    @staticmethod
    def native(shell, go):
        """web_tile_nav straight from the page: a misspelt action, a tile without overlay, and "state", timed."""
        n = go("native")
        found = lambda events: [v for k, v in events if k == "native" and v["n"] == n]
        shell.wait_for(found, "the native calls")
        with shell.collector.lock:
            return found(shell.collector.events)[0]

    def test_overlays(self):
        with TileShell("tiles", env={"PIRL_LOG": "info"}) as shell:
            opened = install_test_opener(shell.home)
            origin, go = self.serve(shell)
            shell.start()
            shell.wait_for(lambda events: ("marked", ["tolvo-tile-csp", "tolvo-tile-deny"]) in events,
                           "the overlay marks", timeout=60)
            time.sleep(1.5)
            log = shell.log()
            self.assertRegex(log, r"web tile deny: overlay webtile-\d+ for %s/deny" % origin)
            self.assertRegex(log, r"web tile csp: overlay webtile-\d+ for %s/csp" % origin)
            self.assertIn("web tile probe %s/deny: framing blocked, native overlay" % origin, log)
            self.assertIn("web tile probe %s/ok: may be framed" % origin, log)

            ox, oy = shell.screen().find((0, 0, 255))

            def check(x, y, w, h, present=True):
                s = shell.screen()
                for px, py in ((x + 2, y + h // 2), (x + w - 3, y + h // 2), (x + w // 2, y + 2), (x + w // 2, y + h - 3)):
                    self.assertEqual(s.at(ox + px, oy + py) == MAGENTA, present, (px, py, s.at(ox + px, oy + py)))
                for px, py in ((x - 3, y + h // 2), (x + w + 2, y + h // 2), (x + w // 2, y - 3), (x + w // 2, y + h + 2)):
                    self.assertNotEqual(s.at(ox + px, oy + py), MAGENTA, (px, py))

            check(20, 20, 300, 200)
            check(340, 20, 300, 150)  # cut by its overflow-hidden container
            self.assertEqual(shell.screen().at(ox + 810, oy + 120), (255, 255, 0))  # /ok stays framed

            go("scroll")  # the overlays follow their iframes, cut at the top of the view
            check(20, 0, 300, 170)
            check(340, 0, 300, 120)
            go("hide")  # display:none on an ancestor hides the overlay
            check(20, 20, 300, 200, present=False)
            go("show")
            check(20, 20, 300, 200)

            def click(x, y):
                shell.xdotool("mousemove", str(ox + x), str(oy + y), "click", "1")

            def states():
                with shell.collector.lock:
                    return [v for n, v in shell.collector.events if n == "frameState"]

            def opened_links():
                return opened.read_text().split() if opened.exists() else []

            click(200, 75)  # mailto: handed to the system, the overlay stays
            click(100, 135)  # target=_blank https: opened outside
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and len(opened_links()) < 2:
                time.sleep(0.2)
            self.assertEqual(sorted(opened_links()), ["https://example.com/blank", "mailto:tiles@example.com"])
            click(200, 135)  # a localhost link is not followed
            time.sleep(1.5)
            self.assertFalse([s for s in states() if "localhost" in s["url"]])
            check(20, 20, 300, 200)

            click(100, 75)
            shell.wait_for(lambda events: any(n == "frameState" and v["tileId"] == "deny" and
                                              v["url"] == origin + "/deny2" and v["canGoBack"] for n, v in events),
                           "the state after the click")
            count = len(states())
            go("back")
            shell.wait_for(lambda events: [v for n, v in events if n == "frameState"][count:] and any(
                v["url"] == origin + "/deny" for n, v in events[-20:] if n == "frameState"), "the state after back")
            answer = shell.wait_report("answer-back")
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["result"]["tileId"], "deny")

            go("ping")
            self.assertEqual(shell.wait_report("answer-ping")["result"],
                             {"version": "desktop", "capabilities": ["frame", "navigate"]})
            self.assertEqual(shell.wait_report("answer-bogus")["error"], "Unknown request nothing-here.")

            # The shell's own check of the action, for a tile that has an overlay; the overlay stays where it was,
            # and its flags are WebKit's: back at the first page, forward is possible.
            calls = self.native(shell, go)
            self.assertEqual(calls["bad"]["error"], "Invalid frame navigation request.", calls)
            self.assertEqual(calls["missing"]["error"], "Tile frame not found.", calls)
            self.assertEqual(calls["state"]["result"], {"tileId": "deny", "url": origin + "/deny",
                                                        "canGoBack": False, "canGoForward": True}, calls)

    def test_history_fallback(self):
        """A main thread that is late with the history flags: after 2 seconds the state stands on the load count."""
        env = {"PIRL_LOG": "info", "TOLVO_TEST_TILE_HISTORY_STALL_MS": "2600"}
        with TileShell("tiles", env=env, program=executable("TOLVO_DESKTOP_TEST_EXE")) as shell:
            origin, go = self.serve(shell)
            shell.start()
            shell.wait_for(lambda events: ("marked", ["tolvo-tile-csp", "tolvo-tile-deny"]) in events,
                           "the overlay marks", timeout=60)
            time.sleep(1.5)
            first = self.native(shell, go)["state"]
            self.assertEqual(first["result"], {"tileId": "deny", "url": origin + "/deny", "canGoBack": False,
                                               "canGoForward": False}, first)  # one load
            self.assertGreaterEqual(first["ms"], 2000)

            ox, oy = shell.screen().find((0, 0, 255))
            shell.xdotool("mousemove", str(ox + 100), str(oy + 75), "click", "1")
            shell.wait_for(lambda events: any(k == "frameState" and v["url"] == origin + "/deny2" for k, v in events),
                           "the state after the click", timeout=60)
            go("back")
            shell.wait_for(lambda events: [v["url"] for k, v in events if k == "frameState"][-1:] == [origin + "/deny"],
                           "the state after back", timeout=60)
            # Three loads: back is possible, forward is not known. WebKit itself would say the opposite here.
            later = self.native(shell, go)["state"]
            self.assertEqual(later["result"], {"tileId": "deny", "url": origin + "/deny", "canGoBack": True,
                                               "canGoForward": False}, later)
            self.assertGreaterEqual(later["ms"], 2000)


class Measuring(unittest.TestCase):
    """The tiles part in a real page: the clip, the 21-point test and the entries it sends."""

    def test_layout(self):
        with Shell("tiles-measure") as shell:
            shutil.copy(SOURCE / "src" / "services" / "page" / "web-tiles.js", shell.build / "web-tiles.js")
            shell.collector.served["/ok"] = ({"Content-Type": "text/html"}, tile_page("#ffff00").encode())
            reports = shell.start().wait_done()
            self.assertEqual(reports["first"], {"command": "web_tiles_layout", "args": {"tiles": []}})
            tiles = {t["id"]: t for t in reports["layout"]}
            origin = shell.collector.origin
            # Relative, about and missing addresses are never sent; an empty id is sent and dropped natively.
            self.assertEqual(sorted(tiles), ["", "covered", "free", "hidden", "narrow", "none", "scrolled"])
            box = {"x": 10, "y": 10, "w": 200, "h": 100}
            self.assertEqual(tiles["free"], {"id": "free", "url": origin + "/ok", "frame": box, "clip": box,
                                             "visible": True})
            covered = tiles["covered"]
            self.assertEqual(covered["clip"], {"x": 250, "y": 100, "w": 200, "h": 100})
            self.assertFalse(covered["visible"])
            self.assertEqual(tiles["scrolled"]["frame"]["y"], 250 - 300)
            self.assertEqual(tiles["scrolled"]["clip"]["h"], 0)
            self.assertFalse(tiles["scrolled"]["visible"])
            self.assertEqual(tiles["narrow"]["clip"], {"x": 250, "y": 250, "w": 3, "h": 100})
            self.assertFalse(tiles["narrow"]["visible"])
            for id in ("hidden", "none"):
                self.assertEqual((tiles[id]["clip"]["w"], tiles[id]["clip"]["h"]), (0, 0), id)
                self.assertFalse(tiles[id]["visible"], id)
            self.assertEqual(sorted(reports["marked"]), ["tolvo-tile-covered", "tolvo-tile-free"])
            self.assertEqual(reports["opacity"], "0")
            self.assertEqual(reports["announced"], "desktop")
            self.assertEqual(reports["unmarked"], [])  # a non-array empties the set


if __name__ == "__main__":
    unittest.main()
