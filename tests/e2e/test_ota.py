"""Web builds over the air, end to end: an HTTPS update server on 127.0.0.1 with a certificate and a signing key
made here, the shell configured with them, and fixture builds whose pages report what they see."""

import base64
import hashlib
import http.server
import io
import json
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

from harness import FIXTURES, Shell, executable


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Keys:
    """An Ed25519 signing key and a TLS certificate for 127.0.0.1."""

    def __init__(self, folder):
        self.folder = folder
        self.signing = folder / "signing.pem"
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(self.signing))
        public = openssl("pkey", "-in", str(self.signing), "-pubout", "-outform", "DER")
        self.public_b64 = base64.b64encode(public[-32:]).decode()
        self.cert = folder / "cert.pem"
        self.tls_key = folder / "tls.pem"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.tls_key), "-out",
                str(self.cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")

    def sign(self, data, key=None):
        source = self.folder / "to-sign"
        source.write_bytes(data)
        signature = openssl("pkeyutl", "-sign", "-inkey", str(key or self.signing), "-rawin", "-in", str(source))
        return json.dumps({"alg": "ed25519", "signature": base64.b64encode(signature).decode()}).encode()


class UpdateServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Serves `files` (path -> bytes, or a function that answers the handler itself) and records every path asked
    for in `requested`."""
    daemon_threads = True

    def __init__(self, keys):
        self.files = {}
        self.requested = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), UpdateHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(keys.cert), str(keys.tls_key))
        self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def manifest_url(self):
        return "https://127.0.0.1:%d/web/stable/tolvo-web-bundle.json" % self.server_address[1]

    def asked(self, path):
        with self.lock:
            return self.requested.count(path)


class UpdateHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.requested.append(self.path)
        body = self.server.files.get(self.path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        if callable(body):
            body(self)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def publish(server, keys, shell, number, confirms=True, signing_key=None, double_relaunch=False):
    """Puts build `number` of the downloaded-build fixture on the update server."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        for file in (FIXTURES / "ota-build").iterdir():
            z.write(file, file.name)
        z.writestr("harness.js", shell.harness_js())
        z.writestr("build-info.js", "window.__buildInfo = %s;" % json.dumps({"number": number, "confirms": confirms,
                                                                   "doubleRelaunch": double_relaunch}))
    data = archive.getvalue()
    manifest = json.dumps({
        "format": "dremmodb.tolvo.web", "formatVersion": 1, "channel": "stable", "version": "1.%d.0" % number,
        "buildNumber": number, "minShellVersion": 1, "entry": "index.html",
        "archive": {"path": "bundle-%d.zip" % number, "hash": "sha256-" + hashlib.sha256(data).hexdigest(),
                    "size": len(data)},
    }, indent=2).encode()
    server.files = {
        "/web/stable/tolvo-web-bundle.json": manifest,
        "/web/stable/tolvo-web-bundle.json.sig": keys.sign(manifest, signing_key),
        "/web/stable/bundle-%d.zip" % number: data,
    }
    return manifest


class WebUpdates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="tolvo-ota-"))
        cls.keys = Keys(cls.tmp)
        cls.server = UpdateServer(cls.keys)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def shell(self, boot_timeout_ms=60000, web_build=True, manifest_url=None):
        return Shell("ota-shipped", web_build=web_build, program=executable("TOLVO_DESKTOP_TEST_EXE"), env={
            "TOLVO_TEST_MANIFEST_URL": manifest_url or self.server.manifest_url,
            "TOLVO_TEST_WEB_KEY": self.keys.public_b64,
            "TOLVO_TEST_CA_FILE": str(self.keys.cert),
            "TOLVO_TEST_BOOT_TIMEOUT_MS": str(boot_timeout_ms),
        })

    @staticmethod
    def state(shell):
        return json.loads(next((shell.home / ".local" / "share").glob("*/tolvo-state.json")).read_text())

    @staticmethod
    def builds(shell):
        return sorted(p.name for p in (shell.home / ".cache").glob("*/tolvo-web/builds/*"))

    def test_signed_build_is_installed_announced_and_confirmed(self):
        with self.shell() as shell:
            manifest = publish(self.server, self.keys, shell, 5)
            shell.start()
            shell.wait_for(lambda ev: any(n == "build-loaded" for n, _ in ev), "the new build's page")
            shell.wait_for(lambda ev: "Tolvo booted web build 5 (Downloaded)" in shell.log(), "boot report")
            banner = shell.collector.reports["banner"]
            self.assertEqual(banner, {"text": "A new version of Tolvo is ready (1.5.0).", "buttons": ["Reload", "Later"]})
            self.assertEqual(shell.collector.reports["build-loaded"]["origin"], "tolvo://app")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.state(shell)["lastGoodBuild"] != 5:
                time.sleep(0.1)
            state = self.state(shell)
            self.assertEqual((state["lastGoodBuild"], state["minWebBuild"], state["pendingBoot"]), (5, 5, None))
            folder = next((shell.home / ".cache").glob("*/tolvo-web/builds/5"))
            self.assertEqual((folder / ".tolvo-verified.json").read_bytes(), manifest)
            self.assertFalse(list((shell.home / ".cache").glob("*/tolvo-web/staging")))

    def test_build_that_never_confirms_is_relaunched_then_skipped(self):
        with self.shell(boot_timeout_ms=1500) as shell:
            publish(self.server, self.keys, shell, 7, confirms=False)
            shell.start()
            loaded = lambda ev: [n for n, _ in ev if n in ("shipped-loaded", "build-loaded")]
            # shipped, build 7, build 7 again after the watchdog, then the shipped build once 7 failed twice.
            shell.wait_for(lambda ev: loaded(ev)[:4] == ["shipped-loaded", "build-loaded", "build-loaded",
                                                         "shipped-loaded"], "the fallback to the shipped build")
            log = shell.log()
            self.assertEqual(log.count("web build 7 did not report boot-complete, restarting"), 2)
            self.assertIn("web builds skipped after failed starts: [7]", log)
            time.sleep(3)  # the shipped build gets no watchdog: nothing more happens
            self.assertEqual(len(loaded(shell.collector.events)), 4)
            self.assertEqual(self.state(shell)["failedBuilds"], [7])
            shell.stop()
            shell.start()
            shell.wait_for(lambda ev: len(loaded(ev)) == 5, "the next start")
            self.assertEqual(loaded(shell.collector.events)[-1], "shipped-loaded")
            self.assertEqual(shell.log().count("web builds skipped after failed starts: [7]"), 2)

    def test_interrupted_starts_of_a_confirmed_build_keep_it(self):
        with self.shell() as shell:
            publish(self.server, self.keys, shell, 7)
            shell.start()
            shell.wait_for(lambda ev: "Tolvo booted web build 7 (Downloaded)" in shell.log(), "build 7 confirmed")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.state(shell)["lastGoodBuild"] != 7:
                time.sleep(0.1)
            shell.stop()
            # Two starts that end before the page reports its boot: a kill, a power cut, a window closed at once.
            for attempt in (1, 2):
                serving = shell.log().count("serving Tolvo: Downloaded build 7")
                shell.start()
                shell.wait_for(lambda ev: shell.log().count("serving Tolvo: Downloaded build 7") > serving,
                               "start %d" % attempt)
                shell.kill()
                self.assertEqual(self.state(shell)["pendingBoot"], {"buildNumber": 7, "attempts": attempt})
            booted = shell.log().count("Tolvo booted web build 7 (Downloaded)")
            shell.start()
            shell.wait_for(lambda ev: shell.log().count("Tolvo booted web build 7 (Downloaded)") > booted,
                           "build 7 after the interrupted starts")
            log = shell.log()
            self.assertNotIn("web builds skipped after failed starts", log)
            self.assertNotIn("update required", log)
            state = self.state(shell)
            self.assertEqual((state["lastGoodBuild"], state["minWebBuild"], state["failedBuilds"]), (7, 7, []))
            self.assertEqual(self.builds(shell), ["7"])

    def test_relaunches_asked_for_at_once_count_one_start(self):
        with self.shell() as shell:
            publish(self.server, self.keys, shell, 11, confirms=False, double_relaunch=True)
            shell.start()
            loads = lambda ev: [v["number"] for n, v in ev if n == "build-loaded"]
            shell.wait_for(lambda ev: loads(ev) == [11, 11], "the relaunch")
            time.sleep(1)
            self.assertEqual(loads(shell.collector.events), [11, 11])
            log = shell.log()
            self.assertEqual(log.count("relaunching Tolvo: Downloaded build 11"), 2)  # the banner's, then one more
            self.assertEqual(log.count("a relaunch is already under way"), 1)
            self.assertEqual(self.state(shell)["pendingBoot"], {"buildNumber": 11, "attempts": 2})

    def test_tampered_bundle_is_refused_and_leaves_nothing(self):
        other = self.tmp / "other.pem"
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(other))
        with self.shell() as shell:
            publish(self.server, self.keys, shell, 9, signing_key=other)
            shell.start()
            shell.wait_for(lambda ev: "web update check failed: web bundle signature is invalid" in shell.log(),
                           "the refusal")
            self.assertEqual(self.builds(shell), [])
            self.assertNotIn("banner", shell.collector.reports)

    def test_no_build_and_no_network_shows_the_needs_update_page(self):
        with self.shell(web_build=False, manifest_url="https://127.0.0.1:1/web/stable/tolvo-web-bundle.json") as shell:
            shell.start()
            needs = 'relaunching Tolvo: update required (data needs build 0): Some("https://127.0.0.1:1/'
            shell.wait_for(lambda ev: needs in shell.log(), "the failed download")
            self.assertIn("serving Tolvo: update required (data needs build 0): None", shell.log())
            # Try again: the page's only button, reached with the keyboard.
            time.sleep(1)
            shell.xdotool("search", "--name", "Tolvo", "windowactivate", "--sync")
            shell.xdotool("key", "Tab", "Return")
            shell.wait_for(lambda ev: shell.log().count(needs) >= 2, "Try again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
