// The smallest MCP server built with the official SDK over standard input and output: one tool,
// the SDK's own ping. The benchmark's yardstick for the bridge's round trips.
import { createRequire } from 'node:module';

const require = createRequire(process.env.MCP_SDK_DIR + '/package.json');
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');

const server = new McpServer({ name: 'minimo', version: '1.0.0' });
server.tool('velastro_search', 'search', async () => ({ content: [{ type: 'text', text: 'Nothing found.' }] }));
await server.connect(new StdioServerTransport());
