"""Sign-in benchmark: the token POST through the shell against the web view's own fetch POST.

tolvo-desktop's page (fixture/bench.js) sends the same form-encoded token request, --calls times each after a
warm-up, alternating which goes first: `DremmoNativeShell.oauth.post` (oauth_post, the shell's own HTTP client) to
one token endpoint on 127.0.0.1, and `fetch` POST to a second endpoint that allows the page with CORS. Both
endpoints answer the same small JSON body over keep-alive HTTP/1.1 and count the connections they accepted.
Goals: oauth.post at most 1.5 times the web view's fetch at p50, and the shell's endpoint sees one connection for
all of the shell's calls of a run (its client keeps the connection).

Runs: --rounds runs of tolvo-desktop, each with a fresh HOME, the timed calls pooled. The load average is printed
before and after, since other work on the machine moves the numbers.

Usage: run.py --tolvo PATH [--rounds R] [--calls N]
"""

import argparse
import http.server
import json
import os
import socketserver
import sys
import threading
from pathlib import Path

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree, as the e2e tests do
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import benchlib  # noqa: E402

HERE = Path(__file__).resolve().parent
GOAL = 1.5
TIMEOUT = 600
WARMUP = 20
TOKEN = json.dumps({"access_token": "bench-token", "token_type": "Bearer", "expires_in": 3600}).encode()


class TokenServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        super().__init__(("127.0.0.1", 0), TokenHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d/token" % self.server_address[1]

    def take_count(self):
        with self.lock:
            count, self.connections = self.connections, 0
        return count


class TokenHandler(benchlib.KeepAliveHandler):
    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections += 1

    def do_POST(self):
        form = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        ok = b"code=bench-code" in form
        head = "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" \
               "Access-Control-Allow-Origin: *\r\n\r\n" % ("200 OK" if ok else "400 Bad Request", len(TOKEN))
        self.wfile.write(head.encode() + TOKEN)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolvo", required=True, help="the tolvo-desktop executable")
    parser.add_argument("--rounds", type=int, default=3, help="runs of tolvo-desktop (default 3)")
    parser.add_argument("--calls", type=int, default=200, help="timed token POSTs of each side per run (200)")
    args = parser.parse_args()

    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    shell_side, web_side = TokenServer(), TokenServer()
    config = {"shellEndpoint": shell_side.endpoint, "webEndpoint": web_side.endpoint, "warmup": WARMUP,
              "calls": args.calls}
    results, connections = [], []
    with benchlib.Bench() as bench:
        page = bench.page_folder("page", HERE / "fixture")
        (page / "config.js").write_text("window.benchConfig = %s;\n" % json.dumps(config), "utf-8")
        tolvo = bench.install(args.tolvo, page)
        for _ in range(args.rounds):
            shell_side.take_count()
            web_side.take_count()
            results.append(bench.page_result([str(tolvo)], TIMEOUT))
            connections.append((shell_side.take_count(), web_side.take_count()))

    p50 = lambda values: benchlib.percentile(values, 50)
    p90 = lambda values: benchlib.percentile(values, 90)
    shell_t = [t for r in results for t in r["shell"]]
    web_t = [t for r in results for t in r["web"]]
    ratio = p50(shell_t) / p50(web_t)
    print("sign-in benchmark, %d runs of tolvo-desktop, %d timed calls of each side per run (ms)"
          % (args.rounds, args.calls))
    print("  token POST through oauth.post p50 %.3f p90 %.3f | the web view's own fetch POST p50 %.3f p90 %.3f"
          % (p50(shell_t), p90(shell_t), p50(web_t), p90(web_t)))
    print("             ratio at p50 %.2f (goal: at most %.1f) -> %s"
          % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    pooled = all(shell == 1 for shell, _ in connections)
    print("  connections per run (%d calls with the warm-up): the shell's endpoint %s, the web view's %s -> %s"
          % (args.calls + WARMUP, ", ".join(str(s) for s, _ in connections),
             ", ".join(str(w) for _, w in connections), "one each: met" if pooled else "NOT met"))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
