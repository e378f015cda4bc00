"""Sign-in in the system browser, end to end: the real program, a fake OAuth provider on 127.0.0.1 and a test
"browser" (the user's default handler for http and https in the test's HOME) that fetches the authorization URL,
follows the provider's redirect to the shell's loopback listener and keeps what it gets. The provider checks the
page's S256 challenge against the verifier of the token POST. The log runs at trace and must carry none of the
secrets. A second run without any handler sees the opener's refusal."""

import base64
import hashlib
import http.server
import json
import secrets
import socket
import socketserver
import sys
import threading
import unittest
import urllib.parse

from harness import Shell

BROWSER = """import json, sys, urllib.error, urllib.request
url = sys.argv[1]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    r = opener.open(url, timeout=30)
    kept = {"status": r.status, "final": r.geturl(), "headers": list(r.headers.items()), "body": r.read()}
except urllib.error.HTTPError as e:
    kept = {"status": e.code, "final": e.geturl(), "headers": list(e.headers.items()), "body": e.read()}
except Exception as e:
    kept = {"status": 0, "final": url, "headers": [], "body": str(e).encode()}
kept["body"] = kept["body"].decode("latin-1")
kept["url"] = url
with open(%(kept)r, "a") as out:
    out.write(json.dumps(kept) + "\\n")
"""

HANDLER = """[Desktop Entry]
Type=Application
Name=Test browser
Exec=%s %s %%u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;
"""

ENGLISH = ('<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" '
           'content="width=device-width, initial-scale=1"><title>Signed in</title><style>body{margin:0;'
           'min-height:100vh;display:grid;place-items:center;font:16px/1.5 system-ui,sans-serif;color:#1f2937;'
           'background:#f8fafc}@media (prefers-color-scheme:dark){body{color:#e5e7eb;background:#0f172a}}'
           'main{text-align:center;padding:24px}h1{font-size:22px;margin:0 0 8px}</style></head><body><main>'
           '<h1>Signed in</h1><p>You can close this tab and go back to Tolvo.</p></main></body></html>').encode()
GERMAN = (ENGLISH.replace(b'lang="en"', b'lang="de"').replace(b"Signed in", b"Angemeldet")
          .replace(b"You can close this tab and go back to Tolvo.",
                   "Du kannst diesen Tab schließen und zu Tolvo zurückkehren.".encode()))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Provider(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Authorization and token endpoints. Codes are one use; every secret handed out is remembered."""
    daemon_threads = True

    def __init__(self):
        self.lock = threading.Lock()
        self.codes = {}  # code -> (challenge, redirect_uri)
        self.held = set()  # states whose browser reached /hold
        self.secrets = []
        self.token_requests = []
        super().__init__(("127.0.0.1", 0), ProviderHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class ProviderHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        q = dict(urllib.parse.parse_qsl(query))
        if path == "/authorize":
            if q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
                return self.answer(400, b"S256 only")
            code = "code-" + secrets.token_hex(12)
            with self.server.lock:
                self.server.codes[code] = (q["code_challenge"], q["redirect_uri"])
                self.server.secrets += [code, q["state"]]
            target = q["redirect_uri"] + "/callback?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
            return self.answer(302, b"", [("Location", target)])
        if path == "/hold":
            with self.server.lock:
                self.server.held.add(q.get("state"))
                self.server.secrets.append(q.get("state"))
            return self.answer(200, b"<p>Signing in...</p>", [("Content-Type", "text/html")])
        if path == "/held":
            with self.server.lock:
                seen = q.get("state") in self.server.held
            return self.answer(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        self.answer(404, b"")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        form = dict(urllib.parse.parse_qsl(body))
        with self.server.lock:
            self.server.token_requests.append((self.path, dict(self.headers.items()), body))
            found = self.server.codes.pop(form.get("code"), None)
            if form.get("code_verifier"):
                self.server.secrets.append(form["code_verifier"])
        verifier = form.get("code_verifier", "").encode()
        if (self.path != "/token" or not found or found[1] != form.get("redirect_uri")
                or b64url(hashlib.sha256(verifier).digest()) != found[0]):
            return self.answer(400, b'{"error":"invalid_grant"}', [("Content-Type", "application/json")])
        token = "token-" + secrets.token_hex(12)
        with self.server.lock:
            self.server.secrets.append(token)
        self.answer(200, json.dumps({"access_token": token, "token_type": "Bearer"}).encode(),
                    [("Content-Type", "application/json")])


def install_browser(home):
    kept = home / "kept.jsonl"
    script = home / "test-browser.py"
    script.write_text(BROWSER % {"kept": str(kept)})
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    (apps / "tolvo-test-browser.desktop").write_text(HANDLER % (sys.executable, script))
    config = home / ".config"
    config.mkdir()
    (config / "mimeapps.list").write_text("[Default Applications]\nx-scheme-handler/http=tolvo-test-browser.desktop\n"
                                          "x-scheme-handler/https=tolvo-test-browser.desktop\n")
    return kept


def port_of(prepared):
    return int(prepared["redirectUri"].rsplit(":", 1)[1])


def refuses(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family) as s:
            s.settimeout(5)
            if s.connect_ex((host, port)) == 0:
                return False
    return True


class SignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.provider = Provider()
        cls.shell = Shell("oauth", env={"PIRL_LOG": "trace"}).__enter__()
        (cls.shell.build / "provider.js").write_text("window.provider = %s;\n" % json.dumps(cls.provider.origin))
        cls.kept = install_browser(cls.shell.home)
        cls.shell.start()
        cls.reports = cls.shell.wait_done(120)
        cls.visits = [json.loads(line) for line in cls.kept.read_text().splitlines()] if cls.kept.exists() else []

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)
        cls.provider.shutdown()
        cls.provider.server_close()

    def visit(self, port):
        """What the browser kept from the shell's listener on that port."""
        found = [v for v in self.visits if v["final"].startswith("http://localhost:%d/" % port)]
        self.assertEqual(len(found), 1, self.visits)
        return found[0]

    def check_sign_in(self, result, page):
        self.assertNotIn("error", self.reports)
        port = port_of(result["prepared"])
        self.assertEqual(result["prepared"]["redirectUri"], "http://localhost:%d" % port)
        url = urllib.parse.urlsplit(result["callbackUrl"])
        self.assertEqual((url.scheme, url.netloc, url.path), ("http", "localhost:%d" % port, "/callback"))
        self.assertEqual(sorted(urllib.parse.parse_qs(url.query)), ["code", "state"])
        self.assertTrue(result["stateKept"])
        self.assertEqual(result["token"]["ok"]["status"], 200)
        self.assertEqual(json.loads(result["token"]["ok"]["body"])["token_type"], "Bearer")
        self.assertEqual(result["again"], {"err": "unknown sign-in"})
        kept = self.visit(port)
        self.assertEqual(kept["status"], 200)
        self.assertEqual(kept["body"].encode("latin-1"), page)
        self.assertEqual([n for n, _ in kept["headers"]], ["Content-Type", "Content-Length", "Cache-Control",
                                                           "Referrer-Policy", "Connection"])
        self.assertTrue(refuses(port))

    def test_english_sign_in_and_token(self):
        self.check_sign_in(self.reports["english"], ENGLISH)
        self.assertEqual(len(ENGLISH), 549)
        path, headers, body = self.provider.token_requests[0]
        self.assertEqual(headers["Content-Type"], "application/x-www-form-urlencoded")
        self.assertEqual(headers["Accept"], "application/json")
        self.assertTrue(body.startswith("grant_type=authorization_code&code=code-"))

    def test_german_page_once_german_is_stored(self):
        self.check_sign_in(self.reports["german"], GERMAN)

    def test_cancel_while_waiting(self):
        result = self.reports["cancelled"]
        self.assertEqual(result["result"], {"err": "The sign-in was cancelled.", "code": "Cancelled"})
        self.assertEqual(result["again"], {"ok": "undefined"})
        self.assertTrue(refuses(port_of(result["prepared"])))

    def test_no_secret_in_the_log(self):
        log = self.shell.log()
        self.assertIn("tolvo_desktop_lib::oauth", log)
        with self.provider.lock:
            handed_out = list(self.provider.secrets)
        self.assertGreaterEqual(len(handed_out), 8)
        for secret in handed_out:
            self.assertNotIn(secret, log)


class NoBrowser(unittest.TestCase):
    def test_the_openers_refusal_and_the_session_gone(self):
        provider = Provider()
        try:
            with Shell("oauth") as shell:
                (shell.build / "provider.js").write_text(
                    "window.provider = %s;\nwindow.oauthMode = 'no handler';\n" % json.dumps(provider.origin))
                shell.start()
                result = shell.wait_done(60)["noHandler"]
                self.assertEqual(result["first"], {
                    "err": "the browser did not open: no app is registered for this link; is the client installed?"})
                self.assertEqual(result["again"], {"err": "unknown sign-in"})
                self.assertTrue(refuses(port_of(result["prepared"])))
        finally:
            provider.shutdown()
            provider.server_close()


if __name__ == "__main__":
    unittest.main()
