// Drives the my-work page and the status page in headless Chromium against
// a real coordinator: the README's walk of the board (an account and a
// worker made with its kelvo commands, its heartbeat loop beating on
// through a restart of the coordinator, sign-in, Take, Done, a note to
// everyone), escaping of hostile task text, a Done the coordinator refuses
// once the task went to another worker, the session-expiry marks under a
// fake browser clock, logout.
//
//   node my_page_browser_test.mjs <path to kelvo-coordinator> <path to kelvo>
//
// Exits 0 when every check passes, 1 on the first failure. The coordinator
// runs on a free loopback port with a scratch database and is stopped by
// its process id; kelvo runs with a scratch home.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import {
  ARRIVAL_MS, api, check, launchChromium, newPage, startCoordinator, stopAll, waitFor,
} from "./harness.mjs";

const HOSTILE_ID = `t'"><b>x`;
const HOSTILE_BRIEF = "<img src=x onerror=alert(1)>";
const PASSWORD = "alice-password";

// One kelvo command with `input` on its standard input; its standard output
// once it exits 0, else an error with its output.
function kelvo(binary, env, args, input = "") {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { err += d; });
    const timer = setTimeout(() => process.kill(child.pid, "SIGKILL"), ARRIVAL_MS);
    child.on("error", reject);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`kelvo ${args.join(" ")}: ${code ?? signal}\n${out}${err}`));
    });
    child.stdin.end(input);
  });
}

// The README's heartbeat loop as it stands there, without the `&` that
// puts it in the background: the test runs it as a child of its own.
function readmeHeartbeatLoop() {
  const readme = readFileSync(new URL("../../README.md", import.meta.url), "utf8");
  const lines = readme.split("\n").map((l) => l.trim()).filter((l) => l.includes("kelvo session heartbeat"));
  check(lines.length === 1 && lines[0].endsWith("&"), "the README has one heartbeat loop, run in the background");
  return lines[0].slice(0, -1).trim();
}

// Runs `line` with bash, a `sleep` of the test's own first in PATH: each
// pause of the loop prints "sleep <arguments>" and lasts until resume()
// writes a line to the loop's standard input, so the test, not the clock,
// says when the next beat goes. stop() ends bash by its process id, then
// closes the input, which ends a pause still waiting.
function startLoop(line, env, dir) {
  const shim = join(dir, "shim");
  mkdirSync(shim);
  writeFileSync(join(shim, "sleep"), '#!/bin/sh\necho "sleep $*"\nread -r line || exit 1\n', { mode: 0o755 });
  const child = spawn("bash", ["-c", line], {
    env: { ...env, PATH: `${shim}:${env.PATH}` }, stdio: ["pipe", "pipe", "pipe"],
  });
  child.log = "";
  child.stderr.on("data", (d) => { child.log += d; });
  const pauses = [];
  let partial = "";
  child.stdout.on("data", (d) => {
    const lines = (partial + d).split("\n");
    partial = lines.pop();
    pauses.push(...lines);
  });
  return {
    child,
    async nextPause() {
      await waitFor("the heartbeat loop's next pause", child, () => pauses.length > 0);
      return pauses.shift();
    },
    resume() { child.stdin.write("\n"); },
    async stop() {
      await stopAll([child]);
      child.stdin.end();
    },
  };
}

async function main() {
  const [binary, kelvoBinary] = process.argv.slice(2);
  if (!binary || !kelvoBinary) {
    throw new Error("usage: my_page_browser_test.mjs <kelvo-coordinator> <kelvo>");
  }
  const dir = mkdtempSync(join(tmpdir(), "kelvo-browser-"));
  let coordinator;
  let loop;
  let browser;
  let failed = false;
  try {
    coordinator = await startCoordinator(binary, dir, { args: ["--allow-signup"] });
    const { base, admin } = coordinator;

    // The README's commands, run as the operator of its walk: the
    // administrator token in KELVO_TOKEN, a home of the test's own.
    const env = { PATH: process.env.PATH, HOME: dir, KELVO_COORDINATOR: base, KELVO_TOKEN: admin };
    await kelvo(kelvoBinary, env, ["project", "create", "default"]);
    await kelvo(kelvoBinary, env, ["account", "create", "--role", "runner", "--password", "-", "alice"],
      `${PASSWORD}\n`);
    const minted = await kelvo(kelvoBinary, env, ["token", "create", "--name", "alice", "--role", "runner"]);
    const runnerToken = (minted.match(/^secret: (\S+)$/m) || [])[1];
    check(Boolean(runnerToken), "kelvo token create prints the secret");
    const aliceEnv = { ...env, KELVO_TOKEN: runnerToken, KELVO_CONFIG_DIR: join(dir, ".kelvo", "alice") };
    await kelvo(kelvoBinary, aliceEnv, ["session", "register", "--name", "alice", "--caps", "can-session"]);
    const [aliceWorker] = (await api(base, admin, "GET", "/workers")).filter((w) => w.name === "alice");

    // The README's heartbeat loop, with `kelvo` found in PATH and the runner
    // token in RT as there. A beat sets the worker "idle"; the test marks it
    // "away" before a beat it wants to see arrive.
    const aliceStatus = async () =>
      (await api(base, admin, "GET", "/workers")).find((w) => w.id === aliceWorker.id).status;
    const markAway = () => api(base, admin, "POST", `/workers/${aliceWorker.id}/heartbeat`, { status: "away" });
    await markAway();
    loop = startLoop(readmeHeartbeatLoop(),
      { ...env, PATH: `${dirname(kelvoBinary)}:${env.PATH}`, RT: runnerToken }, dir);
    check((await loop.nextPause()) === "sleep 60", "the loop beats, then pauses a minute");
    check(await aliceStatus() === "idle" && loop.child.log === "", "the first beat reached the coordinator");

    // The coordinator restarts between two beats: the beat while it is down
    // fails and says so, and the loop goes on to beat again once it is back.
    const { port } = new URL(base);
    await stopAll([coordinator.child]);
    loop.resume();
    check((await loop.nextPause()) === "sleep 60", "the loop pauses again after a beat that failed");
    check(loop.child.log.includes("heartbeat"), "the failed beat prints why");
    coordinator = await startCoordinator(binary, dir, { args: ["--allow-signup"], port: Number(port) });
    await markAway();
    loop.resume();
    await loop.nextPause();
    check(await aliceStatus() === "idle", "the beat after the restart reached the coordinator");
    const walkTask = (await kelvo(kelvoBinary, env,
      ["task", "add", "Read haiku.md aloud.", "--caps", "can-session"])).trim();
    check(/^[0-9a-f]{16}$/.test(walkTask), "kelvo task add prints the new task's id");

    await api(base, admin, "POST", "/workers/register", { name: "other", capabilities: ["can-execute"] });
    await api(base, admin, "POST", "/tasks", { id: HOSTILE_ID, brief: HOSTILE_BRIEF, type: "execute" });

    browser = await launchChromium();
    const context = await browser.newContext();
    const problems = [];
    const expectedDialogs = [];
    const watch = (page) => {
      page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
      page.on("console", (m) => {
        if (m.type() !== "error") return;
        const url = m.location().url || "";
        // The refused completion is an expected failed request.
        if (url.endsWith("/complete") && m.text().includes("403")) return;
        if (url.endsWith("/favicon.ico")) return;
        problems.push(`console error: ${m.text()} (${url})`);
      });
      page.on("dialog", async (d) => {
        const want = expectedDialogs.shift();
        if (want === undefined || d.message() !== want) {
          problems.push(`unexpected dialog: ${JSON.stringify(d.message())}`);
        }
        await d.accept();
      });
    };
    const page = await newPage(context);
    watch(page);

    // Sign-in view, then the board through the form.
    await page.goto(`${base}/app`);
    check(await page.locator("h2", { hasText: "Sign in" }).isVisible(), "/app shows the sign-in view");
    check((await page.locator("#logout").count()) === 0, "no Log out button before signing in");
    await page.fill('input[placeholder="username"]', "alice");
    await page.fill('input[placeholder="password"]', PASSWORD);
    await Promise.all([page.waitForEvent("load"), page.click("#signin")]);
    await page.waitForSelector("text=My tasks");
    check((await page.textContent("h1")).includes("· alice"), "signing in shows alice's board");

    // The status page with the session cookie shows hostile text literally.
    await page.goto(`${base}/`);
    const statusText = await page.textContent("body");
    check(statusText.includes("KelvoVorsk — status"), "/ with the cookie shows the status page");
    check(statusText.includes(HOSTILE_BRIEF), "the hostile brief shows as text");
    check(statusText.includes(HOSTILE_ID), "the hostile id shows as text");
    check((await page.locator("img, b, script, form").count()) === 0, "no element came from task text");

    // The README's walk: Take the task, then Done.
    await page.goto(`${base}/app`);
    const take = async (brief) => {
      const row = page.locator("tr", { hasText: brief });
      await Promise.all([page.waitForEvent("load"), row.getByRole("button", { name: "Take" }).click()]);
    };
    const done = page.locator("button.done");
    await take("Read haiku.md aloud.");
    await done.first().waitFor();
    check((await done.count()) === 1 && (await done.getAttribute("data-id")) === walkTask,
      "Take moves the task to My tasks");
    await Promise.all([page.waitForEvent("load"), done.click()]);
    await page.waitForSelector("text=My tasks (0)");
    const finished = await api(base, admin, "GET", "/tasks?status=done");
    check(finished.length === 1 && finished[0].id === walkTask && finished[0].resultRef === "done by alice",
      "Done marks the task done by alice");

    // Take the hostile task: it moves to "My tasks".
    await take(HOSTILE_BRIEF);
    await done.first().waitFor();
    check((await done.count()) === 1 && (await done.getAttribute("data-id")) === HOSTILE_ID,
      "Take moves the hostile task to My tasks");
    check((await page.textContent("body")).includes("My tasks (1)"), "My tasks counts it");

    // The task goes to another worker while the page still shows it: Done
    // is refused, the alert says why and the page stays.
    await api(base, admin, "POST", `/tasks/${encodeURIComponent(HOSTILE_ID)}/release?worker=${aliceWorker.id}`);
    await api(base, admin, "POST", `/tasks/${encodeURIComponent(HOSTILE_ID)}/claim`, { worker: "other" });
    expectedDialogs.push('Failed: 403 a signed-in session completes only tasks claimed by its own worker "alice"');
    const dialog = page.waitForEvent("dialog");
    await done.click();
    // The page does nothing after the alert: the count below runs once the
    // watcher has accepted it.
    await dialog;
    check(expectedDialogs.length === 0, "Done on a task now held by another brings the 403 alert");
    check((await page.locator("button.done").count()) === 1, "the page stays after the refusal");
    const held = await api(base, admin, "GET", "/tasks?status=claimed");
    check(held.length === 1 && held[0].assignedWorker !== aliceWorker.id, "the other worker keeps the task");

    // Send to all.
    await page.fill("#note", "  hello from the browser  ");
    await Promise.all([page.waitForEvent("load"), page.click("#send")]);
    await page.waitForSelector("text=hello from the browser");
    check((await page.locator("tr.new", { hasText: "hello from the browser" }).count()) === 1,
      "Send to all posts the note, shown unacknowledged");

    // Expiry marks under the browser's fake clock.
    const session = (await context.cookies()).find((c) => c.name === "kelvo_session");
    check(session && session.expires > 0, "the session cookie carries its expiry");
    const clockPage = await newPage(context);
    watch(clockPage);
    await clockPage.clock.install({ time: Date.now() });
    await clockPage.goto(`${base}/app`);
    const warn = clockPage.locator("#warn");
    check(await warn.isHidden(), "no warning with hours left");
    const jumpTo = async (secondsLeft) => {
      const now = await clockPage.evaluate(() => Date.now());
      await clockPage.clock.fastForward(Math.round(session.expires * 1000 - secondsLeft * 1000 - now));
    };
    await jumpTo(31 * 60 + 30);
    check(await warn.isHidden(), "31 minutes left shows nothing");
    await jumpTo(29 * 60 + 50);
    check((await warn.textContent()) === "Session expires in 30 minutes. Log out and back in to renew.",
      "the 30-minute mark shows");
    await clockPage.evaluate(() => { document.getElementById("warn").textContent = "seen"; });
    await jumpTo(28 * 60 + 50);
    check((await warn.textContent()) === "seen", "29 minutes left adds nothing");
    await jumpTo(3 * 60 + 50);
    check((await warn.textContent()) === "Session expires in 4 minutes. Log out and back in to renew.",
      "the 4-minute mark shows");
    await clockPage.close();

    // Log out returns to the sign-in view.
    await Promise.all([page.waitForEvent("load"), page.click("#logout")]);
    await page.waitForSelector("h2:has-text('Sign in')");
    check((await page.locator("#logout").count()) === 0, "Log out returns to the sign-in view");

    check(problems.length === 0, `no page errors, console errors or stray dialogs ${JSON.stringify(problems)}`);
  } catch (err) {
    failed = true;
    throw err;
  } finally {
    if (browser) await browser.close();
    if (loop) await loop.stop();
    if (coordinator) await stopAll([coordinator.child]);
    rmSync(dir, { recursive: true, force: true });
    if (failed && coordinator) console.error(`coordinator log (end):\n${coordinator.child.log.slice(-4000)}`);
    if (failed && loop) console.error(`heartbeat loop's standard error:\n${loop.child.log.slice(-4000)}`);
  }
}

main().then(() => {
  console.log("PASS");
}, (err) => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exitCode = 1;
});
