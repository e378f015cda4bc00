"""The desktop program updates itself, end to end: an HTTPS update server on 127.0.0.1 with a certificate made here,
release documents and tar.gz archives signed with Debian's minisign under a key made here, the program installed in
a folder of its own, a page that drives the checks, and real clicks and keys through xdotool."""

import base64
import io
import json
import os
import subprocess
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

from harness import Shell, executable
from test_bridge import install_test_opener
from test_ota import Keys, UpdateServer, publish

VERSION = os.environ.get("TOLVO_VERSION", "0.1.29")
NEW_PROGRAM = """#!/bin/sh
# The new build's program: it says which process it runs in, and with what.
printf '%s %s\\n' "$$" "$0" > "$HOME/restarted.txt"
"""


class Minisign:
    """A minisign key pair made with Debian's minisign, and signatures of files in both of its forms."""

    def __init__(self, folder, name="key"):
        self.folder = folder
        self.public = folder / (name + ".pub")
        self.secret = folder / (name + ".sec")
        subprocess.run(["minisign", "-G", "-f", "-W", "-p", str(self.public), "-s", str(self.secret)],
                       check=True, capture_output=True)
        self.setting = base64.b64encode(self.public.read_bytes()).decode()

    def sign(self, data, legacy=False, comment="timestamp:1 file:tolvo.tar.gz"):
        source = self.folder / "to-sign"
        source.write_bytes(data)
        signature = self.folder / "to-sign.minisig"
        command = ["minisign", "-S", "-s", str(self.secret), "-m", str(source), "-x", str(signature), "-t", comment]
        if legacy:
            command.append("-l")
        subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        return signature.read_bytes()


def archive(entries):
    """A tar.gz of (name, bytes or None for a folder, mode) entries, or tarfile.TarInfo for odd ones."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for entry in entries:
            if isinstance(entry, tarfile.TarInfo):
                tar.addfile(entry)
                continue
            name, data, mode = entry
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def install_entries():
    return [(".tolvo-desktop-install", b"", 0o644), ("bin", None, 0o755),
            ("bin/tolvo-desktop", NEW_PROGRAM.encode(), 0o755),
            ("share/tolvo-desktop/tolvo/index.html", b"<p>0.1.30</p>", 0o644)]


def stalls(handler):
    """Announces a body, sends a little of it, then nothing."""
    handler.send_response(200)
    handler.send_header("Content-Length", "100000")
    handler.end_headers()
    handler.wfile.write(b"\x1f\x8b")
    handler.wfile.flush()
    time.sleep(30)


def oversized(handler):
    """Announces a body of 600 MiB."""
    handler.send_response(200)
    handler.send_header("Content-Length", str(600 << 20))
    handler.end_headers()
    try:
        handler.wfile.write(b"\0" * (1 << 20))
    except OSError:
        pass


class ShellUpdates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="tolvo-shell-update-"))
        cls.keys = Keys(cls.tmp)
        cls.signer = Minisign(cls.tmp)
        cls.other = Minisign(cls.tmp, "other")
        cls.server = UpdateServer(cls.keys)
        cls.base = "https://127.0.0.1:%d/desktop" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.reset()

    def reset(self):
        self.server.files = {}
        with self.server.lock:
            self.server.requested = []

    def shell(self, install=True, env=None):
        environment = {
            "TOLVO_TEST_UPDATE_BASE_URL": self.base,
            "TOLVO_TEST_UPDATER_PUBKEY": self.signer.setting,
            "TOLVO_TEST_SITE_URL": "https://tolvo.test",
            "TOLVO_TEST_CA_FILE": str(self.keys.cert),
            "TOLVO_TEST_READ_TIMEOUT_S": "2",
        }
        environment.update(env or {})
        return Shell("shell-update", program=executable("TOLVO_DESKTOP_TEST_EXE"), install=install, env=environment)

    def publish(self, data, signature=None, version="0.1.30", channel="beta"):
        """Puts a release document for `data` on the channel, and the archive beside it."""
        signature = signature if signature is not None else self.signer.sign(data)
        document = {"version": version, "notes": "fixes", "pub_date": "2026-12-01T00:00:00Z", "platforms": {
            "darwin-aarch64": {"url": "https://127.0.0.1:1/other", "signature": "x"},
            "linux-x86_64": {"url": self.base + "/tolvo-%s.tar.gz" % version,
                             "signature": base64.b64encode(signature).decode()}}}
        self.server.files["/desktop/%s/latest.json" % channel] = json.dumps(document).encode()
        self.server.files["/desktop/tolvo-%s.tar.gz" % version] = data

    @staticmethod
    def command(shell, n, **command):
        shell.collector.served["/command/%d" % n] = (
            {"Access-Control-Allow-Origin": "*", "Content-Type": "application/json"}, json.dumps(command).encode())
        return shell.wait_report("result-%d" % n, timeout=60)

    @staticmethod
    def tree(folder):
        return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))

    def click_banner_button(self, shell, label):
        banner = shell.collector.reports["banner"]
        index = banner["buttons"].index(label)
        window = shell.xdotool("search", "--name", "^Tolvo$").stdout.split()[0]
        geometry = dict(line.strip().split(": ", 1) for line in shell.xdotool(
            "getwindowgeometry", window).stdout.splitlines()[1:])
        width, height = (int(v) for v in geometry["Geometry"].split("x"))
        # The web view fills the window below the menu bar.
        x = banner["rects"][index]["x"] + width - banner["inner"]["width"]
        y = banner["rects"][index]["y"] + height - banner["inner"]["height"]
        shell.xdotool("mousemove", "--window", window, str(int(x)), str(int(y)), "click", "1")

    def test_a_ready_build_is_installed_by_a_click_and_runs_in_the_same_process(self):
        for legacy in (False, True):
            self.reset()
            with self.subTest(legacy=legacy), self.shell() as shell:
                data = archive(install_entries())
                self.publish(data, self.signer.sign(data, legacy=legacy))
                shell.start()
                shell.wait_report("loaded")
                first = self.command(shell, 1, op="check")
                self.assertEqual(first, {"ok": {"state": "up-to-date", "shell": {"state": "ready", "version": "0.1.30"}}})
                shell.wait_for(lambda ev: any(n == "banner" and v for n, v in ev), "the banner")
                banner = shell.collector.reports["banner"]
                self.assertEqual(banner["text"], "A new version of the Tolvo app is ready (0.1.30).")
                self.assertEqual(banner["buttons"], ["Restart now", "Later"])
                second = self.command(shell, 2, op="check")
                self.assertEqual(second, first)
                self.assertEqual(self.server.asked("/desktop/beta/latest.json"), 1)
                self.assertEqual(self.server.asked("/desktop/tolvo-0.1.30.tar.gz"), 1)

                pid = shell.proc.pid
                self.click_banner_button(shell, "Restart now")
                restarted = shell.home / "restarted.txt"
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not restarted.exists():
                    time.sleep(0.1)
                self.assertTrue(restarted.exists(), shell.log())
                ran_pid, ran_program = restarted.read_text().split()
                self.assertEqual(int(ran_pid), pid)
                self.assertEqual(Path(ran_program), shell.root / "bin" / "tolvo-desktop")
                self.assertEqual(self.tree(shell.root), [".tolvo-desktop-install", "bin", "bin/tolvo-desktop", "share",
                                                         "share/tolvo-desktop", "share/tolvo-desktop/tolvo",
                                                         "share/tolvo-desktop/tolvo/index.html"])
                self.assertEqual(sorted(p.name for p in shell.tmp.iterdir() if p.name.startswith("install")),
                                 ["install"])
                self.assertIn("installing shell update 0.1.30", shell.log())

    def test_an_install_that_does_not_update_itself_only_points_to_the_new_version(self):
        with self.shell() as shell:
            (shell.root / ".tolvo-desktop-install").unlink()
            self.publish(archive(install_entries()))
            shell.start()
            shell.wait_report("loaded")
            self.assertEqual(self.command(shell, 1, op="check"),
                             {"ok": {"state": "up-to-date", "shell": {"state": "available", "version": "0.1.30"}}})
            shell.wait_for(lambda ev: any(n == "banner" and v for n, v in ev), "the banner")
            self.assertEqual(shell.collector.reports["banner"]["text"], "Tolvo 0.1.30 is available.")
            self.assertEqual(shell.collector.reports["banner"]["buttons"], ["Download", "Later"])
            self.assertEqual(self.server.asked("/desktop/tolvo-0.1.30.tar.gz"), 0)

    def test_bad_downloads_fail_hold_nothing_and_are_asked_for_again(self):
        good = archive(install_entries())
        flipped = bytearray(good)
        flipped[len(flipped) // 2] ^= 1
        signature = self.signer.sign(good).decode().splitlines()
        signature[2] = "trusted comment: timestamp:2 file:tolvo.tar.gz"
        cases = [
            ("a flipped archive byte", lambda: self.publish(bytes(flipped), self.signer.sign(good)),
             "the update signature does not verify"),
            ("another key", lambda: self.publish(good, self.other.sign(good)), "the update is signed with another key"),
            ("a changed trusted comment", lambda: self.publish(good, ("\n".join(signature) + "\n").encode()),
             "the update signature's trusted comment does not verify"),
            ("an oversized archive", lambda: (self.publish(good), self.server.files.update(
                {"/desktop/tolvo-0.1.30.tar.gz": oversized})),
             self.base + "/tolvo-0.1.30.tar.gz: response too large"),
            ("a server that stops sending", lambda: (self.publish(good), self.server.files.update(
                {"/desktop/tolvo-0.1.30.tar.gz": stalls})),
             self.base + "/tolvo-0.1.30.tar.gz: nothing received for 2 seconds"),
            ("a malformed document", lambda: self.server.files.update({"/desktop/beta/latest.json": b"{\"version\""}),
             "release document: EOF while parsing an object at line 1 column 10"),
        ]
        with self.shell() as shell:
            shell.start()
            shell.wait_report("loaded")
            before = self.tree(shell.root)
            for n, (what, arrange, error) in enumerate(cases, 1):
                with self.subTest(what):
                    arrange()
                    asked = self.server.asked("/desktop/beta/latest.json")
                    answer = self.command(shell, n, op="check")
                    self.assertEqual(answer, {"ok": {"state": "up-to-date",
                                                     "shell": {"state": "failed", "error": error}}})
                    self.assertEqual(self.server.asked("/desktop/beta/latest.json"), asked + 1)
                    self.assertEqual(self.tree(shell.root), before)
                    self.assertEqual(sorted(p.name for p in shell.tmp.iterdir() if p.name.startswith("install")),
                                     ["install"])
            self.assertIn("shell update check failed: the update signature does not verify", shell.log())

    def test_unfit_archives_fail_at_installation_and_stay_held(self):
        link = tarfile.TarInfo("bin/escape")
        link.type = tarfile.SYMTYPE
        link.linkname = "/etc/passwd"
        cases = [
            ("a link", install_entries() + [link], 'update archive entry "bin/escape" is a link'),
            ("a climbing name", install_entries() + [("../x", b"out", 0o644)],
             'update archive entry "../x" leaves the archive'),
            ("no marker", install_entries()[1:], "the update archive has no .tolvo-desktop-install"),
        ]
        for what, entries, error in cases:
            self.reset()
            with self.subTest(what), self.shell() as shell:
                self.publish(archive(entries))
                shell.start()
                shell.wait_report("loaded")
                self.assertEqual(self.command(shell, 1, op="check")["ok"]["shell"]["state"], "ready")
                before = self.tree(shell.tmp)
                self.assertEqual(self.command(shell, 2, op="invoke", command="install_shell_update"), {"err": error})
                shell.wait_for(lambda ev: "update dialog: The update could not be installed: " + error in shell.log(),
                               "the install-failed dialog")
                self.assertIn("shell update failed: " + error, shell.log())
                self.assertEqual(shell.xdotool("search", "--sync", "--name", "^Tolvo Updates$").returncode, 0)
                self.assertEqual(self.command(shell, 3, op="check")["ok"]["shell"], {"state": "ready", "version": "0.1.30"})
                self.assertEqual(self.server.asked("/desktop/beta/latest.json"), 1)
                self.assertEqual(self.tree(shell.tmp), before)
                if what == "a link":
                    # From the banner: the page writes the refusal to its console, which reaches the log.
                    shell.xdotool("key", "Escape")  # the install-failed dialog
                    shell.wait_for(lambda ev: shell.xdotool("search", "--name", "^Tolvo Updates$").returncode != 0,
                                   "the dialog to close")
                    self.click_banner_button(shell, "Restart now")
                    shell.wait_for(lambda ev: "[tolvo-desktop] shell update failed" in shell.log(), "the console line")
                    self.assertEqual(self.tree(shell.tmp), before)

    def test_first_boot_report_checks_the_chosen_channel_once_and_the_downloads_page_follows_the_language(self):
        with self.shell() as shell:
            data = shell.home / ".local" / "share" / "app.tolvo.desktop"
            data.mkdir(parents=True)
            (data / "tolvo-desktop.json").write_text('{"updateChannel": "stable"}')
            self.publish(archive(install_entries()), version=VERSION, channel="stable")
            opened = install_test_opener(shell.home)
            shell.start()
            shell.wait_report("loaded")
            self.assertIn("Tolvo shell %s (stable channel)" % VERSION, shell.log())
            self.command(shell, 1, op="boot")
            shell.wait_for(lambda ev: "shell %s is current (stable channel)" % VERSION in shell.log(), "the check")
            self.command(shell, 2, op="boot")
            time.sleep(1)
            self.assertEqual(self.server.asked("/desktop/stable/latest.json"), 1)
            self.assertEqual(self.server.asked("/desktop/beta/latest.json"), 0)

            self.command(shell, 3, op="lang", lang="de")
            shell.wait_for(lambda ev: "UI language: de" in shell.log(), "the language")
            self.assertEqual(self.command(shell, 4, op="invoke", command="open_shell_downloads"), {"ok": None})
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not opened.exists():
                time.sleep(0.1)
            self.assertEqual(opened.read_text().splitlines(), ["https://tolvo.test/de/downloads/"])


    # Where the application menu's entries are: the bar's "Tolvo", then the entries of the open menu.
    MENU = (20, 12)
    CHECK_FOR_UPDATES = (80, 75)

    def click_menu_check(self, shell):
        window = shell.xdotool("search", "--name", "^Tolvo$").stdout.split()[0]
        shell.xdotool("mousemove", "--window", window, *map(str, self.MENU), "click", "1")
        time.sleep(0.5)
        shell.xdotool("mousemove", "--window", window, *map(str, self.CHECK_FOR_UPDATES), "click", "1")

    def menu_dialog(self, shell, text, title="^Tolvo-Updates$", button=None):
        """Clicks "Check for Updates …", waits for the update dialog with `text`, finds it by its title and clicks a
        button: OK, or of a question's two the one numbered `button` (0: the accepting one)."""
        line = "update dialog: " + text
        seen = shell.log().count(line)
        self.click_menu_check(shell)
        shell.wait_for(lambda ev: shell.log().count(line) > seen, "the dialog " + repr(text))
        found = shell.xdotool("search", "--sync", "--name", title)
        self.assertEqual(found.returncode, 0, "no window titled " + title)
        window = found.stdout.split()[-1]
        buttons = 1 if button is None else 2
        index = 0 if button is None else button
        # A dialog that has just appeared may not take a click yet (its size still changing on a busy machine):
        # the click is repeated until the dialog is gone.
        for attempt in range(10):
            time.sleep(0.3)
            geometry = dict(l.strip().split(": ", 1)
                            for l in shell.xdotool("getwindowgeometry", window).stdout.splitlines()[1:])
            if "Geometry" not in geometry:
                break
            width, height = (int(v) for v in geometry["Geometry"].split("x"))
            x = width * (2 * index + 1) // (2 * buttons)
            shell.xdotool("mousemove", "--window", window, str(x), str(height - 15), "click", "1")
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and shell.xdotool("search", "--name", title).returncode == 0:
                time.sleep(0.1)
            if shell.xdotool("search", "--name", title).returncode != 0:
                return
        self.fail("the dialog %r did not close:\n%s" % (text, shell.log()))

    def test_the_menu_check_answers_in_the_stored_language(self):
        (self.tmp / "web").mkdir(exist_ok=True)
        web_key = Keys(self.tmp / "web")
        with self.shell(env={"TOLVO_TEST_MANIFEST_URL": self.server.manifest_url,
                             "TOLVO_TEST_WEB_KEY": web_key.public_b64}) as shell:
            shell.start()
            shell.wait_report("loaded")
            self.command(shell, 1, op="lang", lang="de")
            shell.wait_for(lambda ev: "UI language: de" in shell.log(), "the language")
            # Nothing newer: the desktop document offers the running version, the web build on offer needs a newer
            # shell than this one.
            manifest = json.loads(publish(self.server, web_key, shell, 4))
            manifest["minShellVersion"] = 2
            manifest = json.dumps(manifest).encode()
            self.server.files["/web/stable/tolvo-web-bundle.json"] = manifest
            self.server.files["/web/stable/tolvo-web-bundle.json.sig"] = web_key.sign(manifest)
            self.publish(archive(install_entries()), version=VERSION)

            self.menu_dialog(shell, "Tolvo ist auf dem neuesten Stand (Version %s)." % VERSION)

            # A failing server: the error, and the item is enabled again for the next click.
            self.server.files.pop("/desktop/beta/latest.json")
            failed = ("Die Suche nach Updates ist fehlgeschlagen: %s/beta/latest.json: HTTP status 404" % self.base)
            self.menu_dialog(shell, failed)
            self.menu_dialog(shell, failed)
            self.assertEqual(shell.log().count("update dialog: " + failed), 2)

            # A newer web build: the reload question; "Später" leaves it to the page's banner.
            publish(self.server, web_key, shell, 5)
            self.publish(archive(install_entries()), version=VERSION)
            self.menu_dialog(shell, "Eine neue Tolvo-Version ist bereit (1.5.0). Tolvo jetzt neu laden, um sie zu verwenden?",
                        button=1)
            shell.wait_for(lambda ev: any(n == "banner" and v for n, v in ev), "the reload banner")
            self.assertEqual(shell.collector.reports["banner"]["text"], "Eine neue Tolvo-Version ist bereit (1.5.0).")
            self.assertEqual(shell.collector.reports["banner"]["buttons"], ["Neu laden", "Später"])

            # A held desktop build: the restart question at once, without asking the server.
            self.publish(archive(install_entries()))
            self.assertEqual(self.command(shell, 2, op="check")["ok"]["shell"]["state"], "ready")
            asked = self.server.asked("/desktop/beta/latest.json")
            self.menu_dialog(shell, "Tolvo 0.1.30 ist geladen und bereit (installiert: %s). Jetzt neu starten, um es zu "
                               "installieren?" % VERSION, button=1)
            self.assertEqual(self.server.asked("/desktop/beta/latest.json"), asked)


if __name__ == "__main__":
    unittest.main(verbosity=2)
