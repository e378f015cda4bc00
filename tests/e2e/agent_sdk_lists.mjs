// The MCP TypeScript SDK's client asking for the tool list twice at once, as a client may while the user has not
// answered yet: it prints both lists' tool names as one JSON line when they come, and ends its session when its
// standard input ends, answered or not.
//   node agent_sdk_lists.mjs <tolvo-mcp> <HOME>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, home] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: [], env: { HOME: home } });
const client = new Client({ name: "tolvo-e2e", version: "1.0.0" }, { capabilities: {} });
process.stdin.resume();
process.stdin.on("end", async () => {
  await client.close();
  process.exit(0);
});
await client.connect(transport);
const lists = await Promise.all([client.listTools(), client.listTools()]);
console.log(JSON.stringify(lists.map((list) => list.tools.map((tool) => tool.name))));
