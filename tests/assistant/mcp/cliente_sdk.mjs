// An MCP client built with the official SDK: starts the program given in VELASTRO_EXE with
// "--mcp" over the SDK's standard-input transport, then lists the tools, pings, makes the calls
// listed in MCP_CHIAMATE (a JSON array of {name, arguments}) one after the other and prints one
// JSON object with what it saw. MCP_PRIMA: one call made before MCP_PING_VOLTE timed pings.
import { createRequire } from 'node:module';

const require = createRequire(process.env.MCP_SDK_DIR + '/package.json');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({
  command: process.env.VELASTRO_EXE,
  args: (process.env.MCP_ARGOMENTI ?? '--mcp').split(' '),
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'prova-sdk', version: '1.0.0' });
const esito = { errori: [] };
transport.onerror = (e) => esito.errori.push(String(e));
await client.connect(transport);
esito.server = client.getServerVersion();
esito.istruzioni = client.getInstructions();
esito.strumenti = (await client.listTools()).tools.map((t) => t.name);
esito.ping = await client.ping();
if (process.env.MCP_PRIMA) {
  // One call first (it connects a bridge to the application), then the pings.
  const c = JSON.parse(process.env.MCP_PRIMA);
  await client.callTool({ name: c.name, arguments: c.arguments ?? {} });
}
const volte = Number(process.env.MCP_PING_VOLTE ?? '0');
if (volte > 0) {
  const tempi = [];
  for (let i = 0; i < volte; ++i) {
    const t0 = process.hrtime.bigint();
    await client.ping();
    tempi.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  tempi.sort((a, b) => a - b);
  esito.p50us = tempi[Math.floor(tempi.length / 2)];
  esito.p99us = tempi[Math.floor(tempi.length * 0.99)];
}
esito.chiamate = [];
for (const c of JSON.parse(process.env.MCP_CHIAMATE ?? '[]')) {
  try {
    const r = await client.callTool({ name: c.name, arguments: c.arguments ?? {} }, undefined, { timeout: 600000 });
    esito.chiamate.push({ testo: r.content?.[0]?.text ?? null, errore: r.isError === true });
  } catch (e) {
    esito.chiamate.push({ codice: e.code ?? null, messaggio: String(e.message ?? e) });
  }
}
await client.close();
process.stdout.write(JSON.stringify(esito) + '\n');
