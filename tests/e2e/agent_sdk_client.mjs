// An agent client that no one here wrote, against the whole road: the MCP TypeScript SDK's client spawns
// tolvo-mcp over stdio, which reaches the running Tolvo Desktop; it lists the page's tools, calls some and waits for
// the list-changed notice. It prints what it saw as one JSON line, then stays connected until its standard input
// ends, so the test can look at the page meanwhile.
//   node agent_sdk_client.mjs <tolvo-mcp> <HOME>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const [command, home] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: [], env: { HOME: home }, stderr: "pipe" });
let stderr = "";
transport.stderr.on("data", (chunk) => (stderr += chunk));

// The handshake as it went over the wire, both ways.
const wire = [];
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  wire.push({ out: message });
  return send(message, options);
};
const start = transport.start.bind(transport);
transport.start = async () => {
  await start();
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    wire.push({ in: message });
    deliver(message, extra);
  };
};

const client = new Client({ name: "tolvo-e2e", version: "1.0.0" }, { capabilities: {} });
let changed;
const listChanged = new Promise((resolve) => (changed = resolve));
client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed(true));
await client.connect(transport);
const requested = wire.find((m) => m.out && m.out.method === "initialize").out.params.protocolVersion;
const answered = wire.find((m) => m.in && m.in.id === 0).in.result.protocolVersion;
const before = await client.listTools();
const echo = await client.callTool({ name: "echo", arguments: { text: "hi" } });
const fail = await client.callTool({ name: "fail", arguments: {} });
const grow = await client.callTool({ name: "grow", arguments: {} });
const noticed = await Promise.race([listChanged, new Promise((r) => setTimeout(() => r(false), 10000))]);
const after = await client.listTools();
console.log(JSON.stringify({ requested, answered, server: client.getServerVersion(), before: before.tools, echo, fail,
                             grow, noticed, after: after.tools.map((t) => t.name), stderr }));
process.stdin.resume();
await new Promise((resolve) => process.stdin.on("end", resolve));
await client.close();
