// Drives kelvo-work's control page in headless Chromium: stopping and
// starting contributing against a real coordinator, the alert of a start
// that fails, and the refusals of foreign pages (a cross-origin form post,
// a no-cors fetch, and a rebound host name).
//
//   node work_page_browser_test.mjs <kelvo-work> <kelvo-coordinator>
//
// Exits 0 when every check passes, 1 on the first failure. Every program
// runs on a free loopback port with a scratch home directory and is
// stopped by its process id.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { api, check, freePort, launchChromium, newPage, startAndWait, startCoordinator, stopAll, waitFor }
  from "./harness.mjs";

const NOTHING_TO_DO =
  "Failed: 400 create runner: runner has no endpoints and no render target: nothing to do";

// kelvo-work with `config` on a free port, with its own scratch home.
async function startWork(binary, dir, name, config) {
  const home = join(dir, name);
  const configPath = join(dir, `${name}.json`);
  writeFileSync(configPath, JSON.stringify(config));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = await startAndWait(`kelvo-work ${name}`, binary,
    ["-config", configPath, "-addr", `127.0.0.1:${port}`, "-no-browser"],
    { HOME: home, PATH: process.env.PATH }, async () => (await fetch(`${base}/`)).ok);
  return { child, base, port };
}

async function main() {
  const [workBin, coordBin] = process.argv.slice(2);
  if (!workBin || !coordBin) throw new Error("usage: work_page_browser_test.mjs <kelvo-work> <kelvo-coordinator>");
  const dir = mkdtempSync(join(tmpdir(), "kelvo-work-browser-"));
  const children = [];
  let browser;
  let foreign;
  let failed = false;
  try {
    // The coordinator and a runner token for the daemon.
    const coord = await startCoordinator(coordBin, dir, { env: { HOME: dir, PATH: process.env.PATH } });
    children.push(coord.child);
    const { base: coordURL, admin } = coord;
    const { secret } = await api(coordURL, admin, "POST", "/tokens", { name: "work-box", role: "runner" });

    // A daemon that contributes: one model endpoint that is never called.
    const work = await startWork(workBin, dir, "work", {
      coordinator: coordURL, token: secret, name: "work-box", capabilities: ["can-write"],
      endpoints: [{ provider: "openai-compatible", baseURL: "http://127.0.0.1:9/v1", model: "m" }],
      autoDetectModels: false, heartbeatIntervalSec: 1, pollIntervalSec: 1,
    });
    children.push(work.child);
    // A daemon with nothing to run.
    const empty = await startWork(workBin, dir, "empty", { coordinator: coordURL, token: secret, name: "empty-box" });
    children.push(empty.child);

    browser = await launchChromium(["--host-resolver-rules=MAP rebind.test 127.0.0.1"]);
    const context = await browser.newContext();
    const problems = [];
    const dialogs = [];
    const page = await newPage(context);
    page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
    page.on("dialog", async (d) => { dialogs.push(d.message()); await d.accept(); });

    const status = () => page.locator("tr", { hasText: "Contributing compute" }).locator("td").nth(1).textContent();

    // Contributing from launch.
    await page.goto(`${work.base}/`);
    check((await page.title()) === "KelvoVorsk Work", "the page's title");
    check((await status()) === "● yes — running as a runner", "a contributing daemon shows it");
    check((await page.textContent("h1")).includes("· native worker app"), "the heading's suffix");
    const link = page.getByRole("link", { name: "Open my task board →" });
    check((await link.getAttribute("href")) === `${coordURL}/app`, "the board link");
    check((await link.getAttribute("target")) === "_blank" && (await link.getAttribute("rel")) === "noopener",
      "the board link opens a new tab without an opener");
    await waitFor("worker registration", work.child, async () => {
      const workers = await api(coordURL, admin, "GET", "/workers");
      return JSON.stringify(workers).includes("work-box");
    });
    check(true, "the hosted runner registered with the coordinator");

    // Stop, then start again, through the button.
    await Promise.all([page.waitForEvent("load"), page.click("text=Stop contributing")]);
    check((await status()) === "○ paused", "Stop contributing reloads to paused");
    check(await page.getByRole("button", { name: "Start contributing" }).isVisible(), "the button offers Start");
    await Promise.all([page.waitForEvent("load"), page.click("text=Start contributing")]);
    check((await status()) === "● yes — running as a runner", "Start contributing contributes again");

    // A start that fails shows the reply.
    await page.goto(`${empty.base}/`);
    check((await status()) === "○ paused", "a daemon with nothing to run is paused");
    const [alerted] = await Promise.all([page.waitForEvent("dialog"), page.click("text=Start contributing")]);
    check(alerted.message() === NOTHING_TO_DO, `the failed start alerts ${JSON.stringify(alerted.message())}`);
    check(dialogs.length <= 1, "one alert");

    // A foreign page (another origin on this machine) posts /stop by form
    // and by a no-cors fetch.
    const foreignPort = await freePort();
    const foreignOrigin = `http://localhost:${foreignPort}`;
    foreign = createHttpServer((req, res) => {
      res.setHeader("Content-Type", "text/html");
      if (req.url === "/form") {
        res.end(`<form id="f" method="POST" action="${work.base}/stop"></form>
          <script>document.getElementById("f").submit();</script>`);
      } else {
        res.end(`<script>
          window.done = fetch("${work.base}/stop", { method: "POST", mode: "no-cors" })
            .then(() => "sent", (e) => "error: " + e);
        </script>`);
      }
    });
    await new Promise((r) => foreign.listen(foreignPort, "127.0.0.1", r));
    const evil = await newPage(context);
    const formReply = evil.waitForResponse((r) => r.url() === `${work.base}/stop`);
    await evil.goto(`${foreignOrigin}/form`);
    check((await formReply).status() === 403, "the cross-origin form post is refused");
    await evil.goto(`${foreignOrigin}/fetch`);
    const outcome = await evil.evaluate(() => window.done);
    check(outcome === "sent", `the no-cors fetch went out (${outcome})`);
    await page.goto(`${work.base}/`);
    check((await status()) === "● yes — running as a runner", "the foreign posts left the daemon contributing");
    check(work.child.log.split("stopped contributing compute").length === 2,
      "only the page's own Stop reached the manager");

    // DNS rebinding: a name that resolves to 127.0.0.1.
    const rebound = await evil.goto(`http://rebind.test:${work.port}/`);
    check(rebound.status() === 403, "a rebound host name gets 403");
    check((await evil.textContent("body")).includes("forbidden: host not allowed"), "with the refusal's text");

    check(problems.length === 0, `no page errors ${JSON.stringify(problems)}`);
  } catch (e) {
    failed = true;
    console.error(e.stack || String(e));
    for (const c of children) console.error(`--- log of pid ${c.pid}:\n${c.log}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (foreign) foreign.close();
    await stopAll(children);
    rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main();
