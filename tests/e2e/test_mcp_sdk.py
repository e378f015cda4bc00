"""The MCP TypeScript SDK's client drives the real tolvo-mcp against a stand-in gateway that answers initialize and
tools/list: the SDK starts the bridge with its cut-down environment, negotiates, lists the tools and closes."""

import functools
import json
import shutil
import subprocess
import unittest
from pathlib import Path

from mcp_gateway import MCP, Gateway, answer, temp_home

HERE = Path(__file__).resolve().parent
TOOLS = [
    {"name": "tolvo_status", "description": "Whether Tolvo is connected", "inputSchema": {"type": "object"}},
    {"name": "echo", "description": "Answers with its text",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
     "annotations": {"readOnlyHint": True}},
]
RESULTS = {
    "initialize": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {"listChanged": True}},
                   "serverInfo": {"name": "Tolvo", "version": "0.1.29"}},
    "tools/list": {"tools": TOOLS},
}


class Sdk(unittest.TestCase):
    def test_sdk_client_connects_and_lists_tools(self):
        if not (HERE / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
            self.fail("the MCP SDK is not installed: run `npm ci` in tests/e2e (scripts/setup.sh test does)")
        home = temp_home()
        self.addCleanup(shutil.rmtree, home, True)
        gateway = Gateway(home, responder=functools.partial(answer, results=RESULTS))
        self.addCleanup(gateway.close)
        run = subprocess.run(["node", str(HERE / "mcp_sdk_client.mjs"), str(MCP), str(home)], capture_output=True,
                             timeout=60, cwd=HERE)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        got = json.loads(run.stdout)
        self.assertEqual(got["server"], RESULTS["initialize"]["serverInfo"])
        self.assertEqual(got["capabilities"], {"tools": {"listChanged": True}})
        self.assertEqual(got["tools"], TOOLS)
        self.assertEqual(got["stderr"], "")  # the gateway was running: nothing launched, nothing logged

        link = gateway.link()
        initialize = json.loads(link.line())
        self.assertEqual(initialize["method"], "initialize")
        self.assertEqual(initialize["params"]["clientInfo"], {"name": "tolvo-e2e", "version": "1.0.0"})
        self.assertEqual(initialize["params"]["protocolVersion"], "2025-11-25")
        self.assertEqual(json.loads(link.line())["method"], "notifications/initialized")
        self.assertEqual(json.loads(link.line())["method"], "tools/list")
        self.assertTrue(link.ended.wait(10))  # the SDK's close ends the bridge, and the bridge the connection


if __name__ == "__main__":
    unittest.main(verbosity=2)
