// A standard server-sent-events client (the `eventsource` package) on a
// coordinator's GET /events. Once the stream is open it makes events of its
// own over HTTP: registers a worker, creates a task, claims it and completes
// it with a result of several lines. It stops at that task's
// "task.completed" event and prints one JSON line to stdout:
//   {"ok":true,"task":"<id>","worker":"<id>","messages":[{"type","data","lastEventId"}...]}
// The caller judges the messages. Any failure prints {"ok":false,"error":...}
// and exits 1; the whole run gives up after ARRIVAL_MS (harness.mjs).
//
// Environment: KELVO_URL (no trailing slash), KELVO_USER_TOKEN,
// KELVO_RUNNER_TOKEN, KELVO_RESULT_REF (the completion's result).
import { EventSource } from 'eventsource';
import { ARRIVAL_MS } from './harness.mjs';

const base = process.env.KELVO_URL;
const userToken = process.env.KELVO_USER_TOKEN;
const runnerToken = process.env.KELVO_RUNNER_TOKEN;
const resultRef = process.env.KELVO_RESULT_REF;

function finish(code, report) {
  process.stdout.write(JSON.stringify(report) + '\n');
  process.exit(code);
}

const giveUp = setTimeout(
  () => finish(1, { ok: false, error: `no task.completed within ${ARRIVAL_MS} ms`, messages }), ARRIVAL_MS);

async function call(method, path, token, body) {
  const res = await fetch(base + path, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text === '' ? null : JSON.parse(text);
}

const messages = [];
let task = '';
let worker = '';

// The events this client causes, made only after the stream is open, so
// each of them comes after the id the stream started from.
async function makeEvents() {
  worker = (await call('POST', '/workers/register', runnerToken,
                       { name: 'js-stream-worker', capabilities: [] })).id;
  task = (await call('POST', '/tasks', userToken,
                     { brief: 'watched by a stream', type: 'execute' })).id;
  const claimed = await call('GET', `/next?worker=${worker}`, runnerToken);
  if (claimed === null || claimed.id !== task) {
    throw new Error(`GET /next handed ${JSON.stringify(claimed)}, want ${task}`);
  }
  await call('POST', `/tasks/${task}/complete`, runnerToken, { resultRef });
}

const es = new EventSource(base + '/events', {
  fetch: (input, init) =>
    fetch(input, { ...init, headers: { ...init.headers, Authorization: `Bearer ${userToken}` } }),
});

let opened = false;
es.addEventListener('open', () => {
  if (opened) {
    es.close();
    finish(1, { ok: false, error: 'the stream was opened twice (a reconnect)', messages });
  }
  opened = true;
  makeEvents().catch((err) => {
    es.close();
    finish(1, { ok: false, error: String(err), messages });
  });
});

es.addEventListener('message', (ev) => {
  messages.push({ type: ev.type, data: ev.data, lastEventId: ev.lastEventId });
  let event;
  try {
    event = JSON.parse(ev.data);
  } catch {
    return;  // the caller reports data that is not JSON
  }
  if (task !== '' && event.kind === 'task.completed' && event.taskId === task) {
    clearTimeout(giveUp);
    es.close();
    finish(0, { ok: true, task, worker, messages });
  }
});

es.addEventListener('error', (err) => {
  es.close();
  finish(1, { ok: false, error: `stream error: ${err.message ?? err.code ?? 'unknown'}`, messages });
});
