"""Remote content in the main window: it writes no file, opens no link on its own and drives no command.

A page of the application frames a page of a web site (the collector on 127.0.0.1), or the main window goes to a
web site that frames the application; scenario.js in the fixture build names which.
"""

import hashlib
import time
import unittest
from pathlib import Path

from harness import Shell
from test_bridge import install_test_opener

EXISTING = b"the user's own file\n"


class ScenarioShell(Shell):
    def __init__(self, scenario):
        super().__init__("remote-content")
        self.scenario = scenario

    def __enter__(self):
        super().__enter__()
        (self.build / "scenario.js").write_text("window.scenario = %r;\n" % self.scenario)
        return self


def tree(home):
    """Every file under HOME with its digest, except the program's own data and cache folders."""
    own = {home / ".local" / "share" / "app.tolvo.desktop", home / ".cache"}
    files = {}
    for path in sorted(home.rglob("*")):
        if any(path == o or o in path.parents for o in own) or not path.is_file():
            continue
        files[str(path.relative_to(home))] = hashlib.sha256(path.read_bytes()).hexdigest()
    return files


class Downloads(unittest.TestCase):
    def run_downloads(self, with_download_folder):
        with ScenarioShell("downloads") as shell:
            shell.collector.served["/attachment.bin"] = (
                {"Content-Type": "application/octet-stream",
                 "Content-Disposition": 'attachment; filename="existing.txt"'}, b"attachment from a web site\n")
            shell.collector.served["/binary.bin"] = ({"Content-Type": "application/x-tolvo-test"}, b"\x00\x01")
            (shell.home / "existing.txt").write_bytes(EXISTING)
            if with_download_folder:
                downloads = shell.home / "Downloads"
                downloads.mkdir()
                (downloads / "existing.txt").write_bytes(EXISTING)
                config = shell.home / ".config"
                config.mkdir()
                (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
            before = tree(shell.home)
            shell.start()
            shell.wait_report("downloadsAsked")
            shell.wait_for(lambda events: "/binary.bin" in shell.collector.fetched, "the frame's binary response")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and shell.log().count("refused the download of ") < 3:
                time.sleep(0.1)
            time.sleep(1)  # a download that got through would have written by now
            log = shell.log()
            after = tree(shell.home)
        return before, after, log

    def test_nothing_is_written_and_existing_files_stay(self):
        for with_download_folder in (False, True):
            with self.subTest(download_folder=with_download_folder):
                before, after, log = self.run_downloads(with_download_folder)
                self.assertEqual(after, before)
                refusals = [line for line in log.splitlines() if "refused the download of " in line]
                self.assertEqual(len(refusals), 3, log)
                self.assertEqual(sum('"blob:http://127.0.0.1:' in line for line in refusals), 2, refusals)
                self.assertEqual(sum('/attachment.bin"' in line for line in refusals), 1, refusals)
                self.assertTrue(all("[warning]" in line for line in refusals), refusals)


class Popups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = ScenarioShell("popups").__enter__()
        cls.opened = install_test_opener(cls.shell.home)
        cls.shell.start()
        cls.shell.wait_report("framePopups")
        cls.shell.wait_report("appOpened")

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)

    def opened_links(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def wait_until(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        self.fail("%s did not happen:\n%s" % (what, self.shell.log()))

    def test_a_frame_opens_nothing_without_a_click_and_one_link_with_one(self):
        self.assertEqual(self.shell.collector.reports["framePopups"], 21)
        refused = "refused a new window that no user action asked for: \"https://example.org/frame-"
        self.wait_until(lambda: self.shell.log().count(refused) == 21, "21 refusals")
        window = self.shell.xdotool("search", "--name", "^Tolvo$").stdout.split()[0]
        self.shell.xdotool("windowactivate", "--sync", window)
        self.shell.xdotool("mousemove", "--window", window, "300", "200", "click", "1")
        self.shell.wait_report("clicked")
        self.wait_until(lambda: "https://example.org/clicked" in self.opened_links(), "the clicked link")
        self.assertFalse([link for link in self.opened_links() if "/frame-" in link])

    def test_the_application_s_links_go_through_one_opener_thread(self):
        def settled():
            app = [link for link in self.opened_links() if "/app-" in link]
            dropped = self.shell.log().count("dropped the link \"https://example.org/app-")
            return len(app) + dropped == 30
        self.wait_until(settled, "30 links opened or dropped")
        app = [link for link in self.opened_links() if "/app-" in link]
        self.assertGreaterEqual(len(app), 1)
        tasks = Path("/proc/%d/task" % self.shell.proc.pid)
        names = [(t / "comm").read_text().strip() for t in tasks.iterdir()]
        self.assertEqual(names.count("link opener"), 1, names)


class FramedApplication(unittest.TestCase):
    def test_the_framed_application_s_commands_are_refused(self):
        with ScenarioShell("framed") as shell:
            shell.start()
            reports = shell.wait_done()
            log = shell.log()
        self.assertEqual(reports["framedCall"],
                         {"origin": "tolvo://app", "top": False, "result": {"err": "not allowed"}})
        self.assertIn('refused IPC shell_log (Origin header "tolvo://app", window at "%s/frames-app.html")'
                      % shell.collector.origin, log)
        self.assertNotIn("from the framed application", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
