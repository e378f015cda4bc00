// An agent client that no one here wrote: the MCP TypeScript SDK's own client spawns tolvo-mcp over stdio,
// initializes and lists the tools, then prints what it got as one JSON line.
//   node mcp_sdk_client.mjs <tolvo-mcp> <HOME>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, home] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: [], env: { HOME: home }, stderr: "pipe" });
let stderr = "";
transport.stderr.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "tolvo-e2e", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const server = client.getServerVersion();
const capabilities = client.getServerCapabilities();
await client.close();
console.log(JSON.stringify({ server, capabilities, tools: listed.tools, stderr }));
