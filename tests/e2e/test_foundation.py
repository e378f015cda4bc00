"""The program starts, opens its main window on the shipped web build and admits or refuses page commands."""

import os
import unittest

from harness import Shell

NOT_ALLOWED = {"err": "not allowed"}


def not_found(name):
    return {"err": "Command %s not found" % name}


class MainWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = Shell("foundation", env={"PIRL_LOG": "debug"}).__enter__()
        cls.shell.start()
        cls.reports = cls.shell.wait_done()
        cls.log = cls.shell.log()
        cls.title = cls.shell.xdotool("search", "--name", "^Tolvo$")

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)

    def test_window_and_initialization_scripts(self):
        r = self.reports
        self.assertNotIn("error", r)
        self.assertEqual(r["firstScriptSawIpc"], "object")
        self.assertTrue(r["ipcWritable"])
        self.assertEqual(r["origin"], "tolvo://app")
        self.assertEqual(r["size"]["width"], 1280)
        self.assertEqual(self.title.returncode, 0, "no window titled Tolvo")

    def test_commands_answer_from_the_main_window(self):
        c = self.reports["calls"]
        self.assertEqual(c["shellLog"], {"ok": None})
        self.assertIn("[tolvo] [warning] from the main window", self.log)
        self.assertEqual(c["webUpdatesInfo"], {"ok": {"web": {"version": "bundled", "buildNumber": 0, "source": "bundled"},
                                                      "shell": {"version": os.environ["TOLVO_VERSION"], "platform": "linux"}}})
        self.assertEqual(c["bootCheck"], {"ok": None})
        self.assertIn('WebCrypto Ed25519 supported: {"ed25519":{"supported":true}}', self.log)

    def test_argument_failures(self):
        c = self.reports["calls"]
        self.assertEqual(c["missingKey"], {"err": "invalid args `message` for command `shell_log`: "
                                                  "command shell_log missing required key message"})
        self.assertTrue(c["wrongType"]["err"].startswith("invalid args `level` for command `shell_log`: "), c)
        self.assertEqual(c["shellLogBytes"], {"err": "invalid args `level` for command `shell_log`: command shell_log "
                                                     "expected a value for key level but the IPC call used a bytes payload"})
        self.assertNotIn("typed", self.log)

    def test_ui_language_is_stored_once(self):
        c = self.reports["calls"]
        self.assertEqual((c["language"], c["languageAgain"]), ({"ok": None}, {"ok": None}))
        stored = self.shell.home / ".local" / "share"
        files = list(stored.glob("*/ui-language"))
        self.assertEqual(len(files), 1)
        self.assertEqual(files[0].read_bytes(), b"de")
        self.assertEqual(self.log.count("UI language: de"), 1)

    def test_refusals_before_any_command_runs(self):
        c = self.reports["calls"]
        # Names no permission knows: refused by the permission check with the name as sent.
        self.assertEqual(c["trailingSpace"], not_found("shell_log "))
        self.assertEqual(c["otherCase"], not_found("Shell_Log"))
        self.assertEqual(c["unknown"], not_found("no_such_command"))
        self.assertEqual(c["shellWindowClose"], not_found("plugin:window|close"))
        self.assertEqual(c["shellEventListen"], not_found("plugin:event|listen"))
        self.assertEqual(c["agentFromMain"], NOT_ALLOWED)
        self.assertEqual(c["notificationQuery"], {"ok": True})
        self.assertIn("refused an IPC request without an Origin", self.log)

    def test_the_parts_of_an_upload(self):
        u = self.reports["upload"]
        self.assertEqual((u["first"], u["last"]), ({"ok": None}, {"ok": None}))
        self.assertIn("[tolvo] [warning] joined by hand", self.log)
        self.assertEqual(u["skipped"], {"err": "a part of the upload skip is missing or out of order"})
        self.assertEqual(u["malformed"], {"err": "a malformed upload part"})
        self.assertEqual(u["refused"], not_found("no_such_command"))

    def test_foreign_frames_and_remote_pages_are_refused(self):
        self.assertEqual(self.reports["frame"], NOT_ALLOWED)
        self.assertEqual(self.reports["remote"], NOT_ALLOWED)
        self.assertNotIn("from frame", self.log)
        self.assertNotIn("from remote", self.log)

    def test_content_scheme_through_webkit(self):
        c = self.reports["content"]
        self.assertEqual((c["missing"]["status"], c["missing"]["body"]), (404, "not found"))
        self.assertIn("404 tolvo://app/assets/missing.js", self.log)
        self.assertEqual(c["route"]["status"], 200)
        self.assertEqual(c["route"]["type"], "text/html; charset=utf-8")
        self.assertEqual(c["css"]["type"], "text/css; charset=utf-8")
        self.assertEqual(c["css"]["cache"], "no-cache")
        self.assertEqual((c["sw"]["status"], c["sw"]["body"]), (404, "service workers are disabled in the desktop app"))
        # WebKit resolves an escaped ".." before the request leaves the page: the walk never sees it, and the
        # single-page fallback answers. (The handler's own refusal of such paths is a unit test.)
        self.assertEqual(c["encodedDotDot"]["status"], 200)
        self.assertTrue(c["encodedDotDot"]["body"].startswith("<!doctype html>"))
        self.assertEqual((c["encodedSlash"]["status"], c["encodedSlash"]["body"]), (403, "forbidden"))
        self.assertEqual((c["post"]["status"], c["post"]["body"]), (405, "method not allowed"))

    def test_window_open_opens_nothing(self):
        w = self.reports["windowOpen"]
        self.assertTrue(w["returned"])
        self.assertEqual(w["href"], "tolvo://app/index.html")

    def test_debug_lines_of_every_target(self):
        self.assertIn("[quarn] [debug]", self.log)
        self.assertIn("[tolvo_desktop_lib::scheme] [debug]", self.log)
        self.assertIn("[tolvo_desktop_lib] [info] DremmoDB stores in", self.log)


class Startup(unittest.TestCase):
    def test_info_and_above_without_a_filter(self):
        with Shell("foundation") as shell:
            shell.start()
            shell.wait_done()
            log = shell.log()
        self.assertIn("[tolvo_desktop_lib] [info] DremmoDB stores in", log)
        self.assertNotIn("[debug]", log)

    def test_data_folder_that_cannot_be_created_ends_the_program(self):
        with Shell("foundation") as shell:
            blocker = shell.home / "blocker"
            blocker.write_text("a file where a folder should be")
            shell.extra_env["XDG_DATA_HOME"] = str(blocker)
            shell.start()
            status = shell.wait_exit()
            log = shell.log()
        self.assertEqual(status, 1, log)
        self.assertIn("cannot create the application data folder %s/" % blocker, log)
        self.assertNotIn("DremmoDB stores in", log)
        self.assertEqual(shell.collector.reports, {}, "a page ran")


class UploadAcrossALoad(unittest.TestCase):
    def test_a_page_that_loads_anew_drops_its_uploads(self):
        with Shell("upload-reload", env={"PIRL_LOG": "info"}) as shell:
            shell.start()
            reports = shell.wait_done()
            self.assertEqual(reports["first"], {"status": 200, "value": None})
            self.assertEqual(reports["last"],
                             {"status": 400, "value": "a part of the upload gone is missing or out of order"})
            self.assertNotIn("never joined", shell.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
