// The start-up the Node tests share: headless Chromium for the browser
// tests, programs on free loopback ports stopped by their process ids,
// waiting until they answer, a coordinator with a scratch database and its
// bootstrap admin token, and the calls and checks the tests make.
// run_node_test.sh checks first that node and the packages are there (and
// with --chromium, /usr/bin/chromium).
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

const CHROMIUM = "/usr/bin/chromium";

// How long a test waits for something that must come: a program that
// starts, a page that loads, an element that shows, an answer. Minutes, so
// a busy machine makes a test slow, never red; ctest's limit per test ends
// one that hangs. A check that nothing comes keeps a short wait of its own.
export const ARRIVAL_MS = 180000;
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--no-first-run",
];

// Headless Chromium with the common flags and `extraArgs`. playwright-core
// is loaded here, so tests without a browser need not have it.
export async function launchChromium(extraArgs = []) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_FLAGS, ...extraArgs], timeout: ARRIVAL_MS,
  });
}

// A new page of `context` whose actions, waits and navigations each wait
// up to ARRIVAL_MS instead of the library's 30 s.
export async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(ARRIVAL_MS);
  page.setDefaultNavigationTimeout(ARRIVAL_MS);
  return page;
}

export function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a program, keeping its standard error in child.log. Without `env`
// it inherits this process's environment.
export function start(binary, args, env) {
  const child = spawn(binary, args, { stdio: ["ignore", "ignore", "pipe"], env });
  child.log = "";
  child.stderr.on("data", (d) => { child.log += d; });
  return child;
}

const running = (c) => c.exitCode === null && c.signalCode === null;

// Ends each child that still runs by its process id (SIGKILL for one still
// there after 10 s) and waits for all.
export async function stopAll(children) {
  const live = children.filter(running);
  const exits = live.map((c) => new Promise((r) => c.once("exit", r)));
  for (const c of live) process.kill(c.pid, "SIGTERM");
  const timer = setTimeout(() => {
    for (const c of live) if (running(c)) process.kill(c.pid, "SIGKILL");
  }, 10000);
  await Promise.all(exits);
  clearTimeout(timer);
}

// Polls `probe` every 100 ms for up to ARRIVAL_MS; fails early when `child`
// exits.
export async function waitFor(what, child, probe) {
  for (const until = Date.now() + ARRIVAL_MS; Date.now() < until;) {
    if (!running(child)) {
      throw new Error(`${what}: exited with ${child.exitCode ?? child.signalCode}\n${child.log}`);
    }
    try {
      if (await probe()) return;
    } catch {
      // not there yet
    }
    await sleep(100);
  }
  throw new Error(`${what} did not come up\n${child.log}`);
}

export async function api(base, token, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Starts a program and waits until `probe` answers true; a program that
// does not come up is stopped before the error is thrown.
export async function startAndWait(what, binary, args, env, probe) {
  const child = start(binary, args, env);
  try {
    await waitFor(what, child, probe);
  } catch (err) {
    await stopAll([child]);
    throw err;
  }
  return child;
}

// The coordinator at `binary` with --auth and `args`, its database in `dir`,
// on `port` (a free one when not given; a restart passes the port it had),
// once it answers /healthz and has written the bootstrap admin token. The
// caller stops `child`.
export async function startCoordinator(binary, dir, { args = [], env, port } = {}) {
  port ??= await freePort();
  const base = `http://127.0.0.1:${port}`;
  const tokenFile = join(dir, "bootstrap-admin.token");
  const child = await startAndWait("coordinator", binary,
    ["--db", join(dir, "kelvo.db"), "--addr", `127.0.0.1:${port}`, "--auth", ...args], env,
    async () => (await fetch(`${base}/healthz`)).ok && existsSync(tokenFile));
  return { child, base, admin: readFileSync(tokenFile, "utf8").trim() };
}
