"""The page's network road in the real window: fetches the web view refuses, made by the shell (no CORS, the test's
own CA), an event stream read and aborted, and mail sockets with implicit TLS, STARTTLS and STARTTLS inside TLS.
Every server runs on 127.0.0.1 with certificates made here; the test program trusts their CA, the web view does
not. At the end the page fills the socket list and reloads: the new document starts with none open."""

import http.server
import json
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import Shell, executable

EVENTS = ["data: one\n\n", "data: two\n\n", "data: three\n\n"]
LARGE = bytes(i % 251 for i in range(3 << 20))


def certificate(folder, name, san):
    key, cert = folder / (name + ".key"), folder / (name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=tolvo e2e " + name,
                    "-addext", "subjectAltName=" + san], capture_output=True, check=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    return cert, context


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (port, path, user agent)
        self.silent_closed = threading.Event()
        self.lines = []  # (line, TLS layers) as the mail servers read them
        self.held = []  # sockets of the holding server
        self.held_closed = 0

    def add(self, item, into):
        with self.lock:
            getattr(self, into).append(item)


class WebServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the web view refusing the test's certificate is expected

    def __init__(self, recorder, context=None):
        self.recorder = recorder
        super().__init__(("127.0.0.1", 0), WebHandler)
        if context:
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


class WebHandler(http.server.BaseHTTPRequestHandler):
    """No CORS headers anywhere: the web view may not read any of these answers."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.recorder.add((self.server.port, self.path, self.headers.get("User-Agent", "")), "requests")
        if self.path in ("/large", "/large-unannounced", "/large-cut"):
            # 3 MiB of i % 251: enough to go to the page as a streamed answer. The unannounced one ends with the
            # connection; the cut one announces all of it and sends a third.
            body = LARGE
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if self.path == "/large-unannounced":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.path == "/large-cut":
                body = body[:len(body) // 3]
                self.close_connection = True
            self.wfile.write(body)
            return
        if self.path.startswith("/data"):
            body = json.dumps({"hello": "shell", "path": self.path}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if self.path == "/events":
            for event in EVENTS:
                time.sleep(0.2)
                self.wfile.write(event.encode())
                self.wfile.flush()
            self.close_connection = True
            return
        # /silent: nothing more, until the client goes.
        self.connection.settimeout(20)
        try:
            if self.connection.recv(1) == b"":
                self.server.recorder.silent_closed.set()
        except OSError:
            self.server.recorder.silent_closed.set()
        self.close_connection = True


class Layers:
    """A conversation over a socket with any number of TLS layers on it, as the server."""

    def __init__(self, sock):
        self.sock, self.tls, self.buffer = sock, [], b""

    def _recv(self, depth):
        if depth == 0:
            return self.sock.recv(65536)
        return self._pump(depth, lambda obj: obj.read(65536))

    def _send(self, depth, data):
        if depth == 0:
            self.sock.sendall(data)
        else:
            self._pump(depth, lambda obj: obj.write(data))

    def _pump(self, depth, step):
        obj, incoming, outgoing = self.tls[depth - 1]
        while True:
            try:
                result = step(obj)
                self._flush(depth)
                return result
            except ssl.SSLWantReadError:
                self._flush(depth)
                data = self._recv(depth - 1)
                if not data:
                    incoming.write_eof()
                else:
                    incoming.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def _flush(self, depth):
        data = self.tls[depth - 1][2].read()
        if data:
            self._send(depth - 1, data)

    def start_tls(self, context):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls.append((context.wrap_bio(incoming, outgoing, server_side=True), incoming, outgoing))
        self._pump(len(self.tls), lambda obj: obj.do_handshake())

    def send(self, text):
        self._send(len(self.tls), text.encode())

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self._recv(len(self.tls))
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()


class MailServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """SMTP-like: a greeting, then "250 <line>" for every line, and STARTTLS as often as asked."""
    daemon_threads = True

    def __init__(self, recorder, context, implicit=False):
        self.recorder, self.context, self.implicit = recorder, context, implicit
        super().__init__(("127.0.0.1", 0), MailHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


class MailHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(20)
        conversation = Layers(self.request)
        try:
            if self.server.implicit:
                conversation.start_tls(self.server.context)
            conversation.send("220 tolvo mail ready\r\n")
            while (line := conversation.line()) is not None:
                if line == "STARTTLS":
                    conversation.send("220 go ahead\r\n")
                    conversation.start_tls(self.server.context)
                    continue
                self.server.recorder.add((line, len(conversation.tls)), "lines")
                conversation.send("250 " + line + "\r\n")
        except (OSError, ssl.SSLError):
            pass


class HoldingServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True

    def __init__(self, recorder):
        self.recorder = recorder
        super().__init__(("127.0.0.1", 0), HoldHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class HoldHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(60)
        try:
            self.request.recv(1)
        except OSError:
            pass
        with self.server.recorder.lock:
            self.server.recorder.held_closed += 1


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="tolvo-network-"))
        local, local_context = certificate(cls.folder, "local", "IP:127.0.0.1")
        wrong, wrong_context = certificate(cls.folder, "wrong", "DNS:wrong.example")
        _, stranger_context = certificate(cls.folder, "stranger", "IP:127.0.0.1")
        ca = cls.folder / "ca.pem"
        ca.write_bytes(local.read_bytes() + wrong.read_bytes())

        cls.recorder = r = Recorder()
        cls.servers = [WebServer(r), WebServer(r, local_context), WebServer(r, stranger_context),
                       WebServer(r, wrong_context), MailServer(r, local_context), MailServer(r, local_context, True),
                       MailServer(r, wrong_context, True), MailServer(r, stranger_context), HoldingServer(r)]
        ports = dict(zip(["http", "https", "strangerHttps", "wrongHttps", "smtp", "smtps", "wrongSmtps",
                          "strangerSmtp", "hold"], [s.server_address[1] for s in cls.servers]))
        cls.http_port = ports["http"]

        cls.shell = Shell("network", program=executable("TOLVO_DESKTOP_TEST_EXE"),
                          env={"TOLVO_TEST_CA_FILE": str(ca)}).__enter__()
        (cls.shell.build / "servers.js").write_text("window.servers = %s;\n" % json.dumps(ports))
        cls.shell.start()
        cls.reports = cls.shell.wait_done(timeout=120)
        # The collector answers a report before it stores it, so the last one may land just after done().
        cls.shell.wait_report("afterReload")

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)
        for server in cls.servers:
            server.shutdown()
            server.server_close()

    def test_a_refused_fetch_goes_through_the_shell_once_and_then_always(self):
        self.assertNotIn("error", self.reports)
        plain = self.reports["plain"]
        self.assertEqual(plain["first"], {"hello": "shell", "path": "/data?n=1"})
        self.assertEqual(plain["second"]["path"], "/data?n=2")
        data = [(path, agent) for port, path, agent in self.recorder.requests
                if port == self.http_port and path.startswith("/data")]
        # The web view asked first and could not read the answer; the shell asked again, and alone after that.
        self.assertEqual([p for p, _ in data], ["/data?n=1", "/data?n=1", "/data?n=2"])
        self.assertNotEqual(data[0][1], "TolvoDesktop/0.1.29")
        self.assertEqual([a for _, a in data[1:]], ["TolvoDesktop/0.1.29"] * 2)
        line = "requests to http://127.0.0.1:%d go through the shell (no CORS for tolvo://app)" % self.http_port
        self.assertEqual(self.shell.log().count(line), 1)

    def test_a_large_body_reaches_the_page_whole_and_one_cut_short_fails(self):
        large = self.reports["large"]
        whole = {"ok": {"length": len(LARGE), "intact": True}}
        self.assertEqual(large["announced"], whole)
        self.assertEqual(large["unannounced"], whole)
        self.assertEqual(large["cut"]["name"], "TypeError", large["cut"])
        self.assertTrue(large["cut"]["err"].startswith("Load failed ("), large["cut"])

    def test_an_event_stream_arrives_in_chunks_and_an_abort_closes_it(self):
        chunks = self.reports["events"]
        self.assertTrue(all(chunks), chunks)
        self.assertEqual("".join(chunks), "".join(EVENTS))
        self.assertEqual(self.reports["aborted"]["name"], "AbortError")
        self.assertTrue(self.recorder.silent_closed.wait(10))

    def test_https_trusts_the_test_ca_and_names_the_refusal(self):
        self.assertEqual(self.reports["https"], {"ok": {"hello": "shell", "path": "/data?n=3"}})
        self.assertEqual(self.reports["otherCa"]["err"], "SSL certificate problem: self-signed certificate")
        self.assertEqual(self.reports["otherName"]["err"],
                         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'")

    def test_mail_sockets_with_starttls_implicit_tls_and_nesting(self):
        s = self.reports["starttls"]
        self.assertEqual(s["seen"], ["220 tolvo mail ready\r\n", "220 go ahead\r\n", "250 EHLO page\r\n",
                                     "220 go ahead\r\n", "250 NOOP\r\n"])
        self.assertEqual(self.reports["implicit"], {"greeting": "220 tolvo mail ready\r\n",
                                                    "reply": "250 EHLO implicit\r\n"})
        with self.recorder.lock:
            lines = list(self.recorder.lines)
        self.assertIn(("EHLO page", 1), lines)
        self.assertIn(("NOOP", 2), lines)
        self.assertIn(("EHLO implicit", 1), lines)
        self.assertEqual(self.reports["mismatch"],
                         {"err": "TLS with 127.0.0.1 failed: certificate verify failed: IP address mismatch"})
        failed = self.reports["failedUpgrade"]
        self.assertEqual(failed["upgrade"],
                         {"err": "TLS with 127.0.0.1 failed: certificate verify failed: self-signed certificate"})
        self.assertEqual(failed["read"], {"err": "connection closed"})
        self.assertEqual(failed["close"], {"ok": "undefined"})

    def test_a_new_document_starts_with_no_socket_open(self):
        filled = self.reports["filled"]
        self.assertEqual(filled, {"count": 32, "refusal": "too many open mail connections"})
        # s1 to s3 by the socket checks, s4 to s35 by the filling; the refused TLS connect took no number.
        self.assertEqual(self.reports["afterReload"], {"ok": {"id": "s36"}})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.recorder.held_closed < 32:
            time.sleep(0.1)
        self.assertEqual(self.recorder.held_closed, 32)


if __name__ == "__main__":
    unittest.main(verbosity=2)
