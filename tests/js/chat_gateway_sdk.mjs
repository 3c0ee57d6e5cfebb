// The official OpenAI client against the coordinator's chat gateway.
//
//   node chat_gateway_sdk.mjs <path to kelvo-coordinator>
//
// Starts the coordinator on a free loopback port with a scratch database
// and --auth, makes a runner and a user token from the bootstrap admin
// token, registers a worker and an Ollama endpoint on a fake model server
// of its own (on 127.0.0.2, which the gateway counts as reachable), then
// drives the gateway through the SDK: whole and streamed completions, the
// model list, the routed-model header and an upstream 429 in both forms.
// Exits 0 on success, 1 on a failure. run_node_test.sh checks first that
// node and the SDK are installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';
import { api, startCoordinator, stopAll } from './harness.mjs';

const coordinatorBin = process.argv[2];
if (!coordinatorBin || !fs.existsSync(coordinatorBin)) {
  console.error(`usage: node chat_gateway_sdk.mjs <kelvo-coordinator>; got ${coordinatorBin}`);
  process.exit(1);
}

// --- The fake model server: an OpenAI-compatible chat route. ---

const seen = [];
let upstreamMode = 'ok';

function completion(model) {
  return {
    id: 'chatcmpl-1',
    object: 'chat.completion',
    created: 1700000000,
    model,
    choices: [{ index: 0, message: { role: 'assistant', content: 'Hello world' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 },
  };
}

function chunk(model, delta, finish = null) {
  return {
    id: 'chatcmpl-1',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
}

const fake = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    let parsed = null;
    try { parsed = JSON.parse(body); } catch { /* recorded as null */ }
    seen.push({ method: req.method, url: req.url, headers: req.headers, body: parsed });
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end('not found');
      return;
    }
    if (upstreamMode === '429') {
      res.writeHead(429, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'slow down', type: 'rate_limit', code: 'rate_limited' } }));
      return;
    }
    const model = parsed?.model ?? '';
    if (parsed?.stream === true) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const events = [
        chunk(model, { role: 'assistant', content: 'Hello' }),
        chunk(model, { content: ' world' }),
        chunk(model, {}, 'stop'),
        { ...chunk(model, {}), choices: [], usage: { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 } },
      ];
      for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`);
      res.end('data: [DONE]\n\n');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(completion(model)));
  });
});

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

// --- The coordinator. ---

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-sdk-'));
let coordinator = null;

// Ends the coordinator by its PID before removing its directory.
async function cleanup() {
  if (coordinator) await stopAll([coordinator.child]);
  fake.closeAllConnections();
  fake.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

async function main() {
  const fakePort = await listen(fake, '127.0.0.2');
  coordinator = await startCoordinator(coordinatorBin, dir);
  const { base, admin } = coordinator;

  const runner = (await api(base, admin, 'POST', '/tokens', { name: 'sdk-runner', role: 'runner' })).secret;
  const user = (await api(base, admin, 'POST', '/tokens', { name: 'sdk-user', role: 'user' })).secret;
  assert.ok(runner && user, 'tokens made');
  await api(base, runner, 'POST', '/workers/register', { name: 'sdk-runner', capabilities: ['can-execute'] });
  await api(base, runner, 'POST', '/endpoints', {
    provider: 'ollama',
    address: `http://127.0.0.2:${fakePort}`,
    model: 'sdk-model',
    costInPerMtok: 1,
    costOutPerMtok: 2,
    machine: 'sdk-box',
    available: true,
  });

  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: user, maxRetries: 0 });
  const messages = [{ role: 'user', content: 'Say hello' }];

  // Whole, with the routed model read from the reply header.
  const { data: whole, response } = await client.chat.completions
    .create({ model: 'auto', messages })
    .withResponse();
  assert.equal(whole.choices[0].message.content, 'Hello world');
  assert.equal(whole.usage.completion_tokens, 2);
  assert.equal(response.headers.get('x-kelvo-routed-model'), 'sdk-model');
  const first = seen.at(-1);
  assert.equal(first.body.model, 'sdk-model', 'the fake saw the swapped model');
  assert.equal(first.headers.authorization, undefined, 'no caller credential upstream');
  assert.equal(first.headers['content-type'], 'application/json');

  // Streamed: the chunks in order, usage asked for upstream.
  const stream = await client.chat.completions.create({ model: 'kelvo-fast', messages, stream: true });
  const pieces = [];
  let usage = null;
  for await (const c of stream) {
    if (c.choices[0]?.delta?.content) pieces.push(c.choices[0].delta.content);
    if (c.usage) usage = c.usage;
  }
  assert.deepEqual(pieces, ['Hello', ' world']);
  assert.equal(usage?.prompt_tokens, 9);
  const streamed = seen.at(-1);
  assert.equal(streamed.body.model, 'sdk-model');
  assert.equal(streamed.body.stream_options?.include_usage, true);
  assert.equal(streamed.headers.authorization, undefined);

  // The model list: the aliases, then the pool's models.
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  assert.deepEqual(ids, ['auto', 'kelvo-smart', 'kelvo-fast', 'sdk-model']);

  // An upstream 429 is an error with that status, whole and streamed.
  upstreamMode = '429';
  for (const streamFlag of [false, true]) {
    let caught = null;
    try {
      const r = await client.chat.completions.create({ model: 'sdk-model', messages, stream: streamFlag });
      if (streamFlag) for await (const _ of r) { /* drain */ }
    } catch (err) {
      caught = err;
    }
    assert.ok(caught, `a 429 (stream: ${streamFlag}) raised no error`);
    assert.ok(caught instanceof OpenAI.APIError, `not an APIError: ${caught}`);
    assert.equal(caught.status, 429, `stream: ${streamFlag}`);
  }

  assert.ok(seen.every((s) => s.headers.authorization === undefined && s.headers.cookie === undefined));
  console.log(`ok: ${seen.length} upstream calls, all through the SDK`);
}

try {
  await main();
  await cleanup();
  process.exit(0);
} catch (err) {
  console.error(`FAIL: ${err.stack ?? err}`);
  if (coordinator) console.error(`coordinator output:\n${coordinator.child.log}`);
  await cleanup();
  process.exit(1);
}
