// Drives the my-work page and the status page in headless Chromium against
// a real coordinator: sign-in, the board's actions, escaping of hostile
// task text, the session-expiry marks under a fake browser clock, logout.
//
//   node my_page_browser_test.mjs <path to kelvo-coordinator>
//
// Exits 0 when every check passes, 1 on the first failure. The coordinator
// runs on a free loopback port with a scratch database and is stopped by
// its process id.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { api, check, launchChromium, newPage, startCoordinator, stopAll } from "./harness.mjs";

const HOSTILE_ID = `t'"><b>x`;
const HOSTILE_BRIEF = "<img src=x onerror=alert(1)>";
const PASSWORD = "alice-password";

async function main() {
  const binary = process.argv[2];
  if (!binary) throw new Error("usage: my_page_browser_test.mjs <kelvo-coordinator>");
  const dir = mkdtempSync(join(tmpdir(), "kelvo-browser-"));
  let coordinator;
  let browser;
  let failed = false;
  try {
    coordinator = await startCoordinator(binary, dir, { args: ["--allow-signup"] });
    const { base, admin } = coordinator;

    await api(base, admin, "POST", "/accounts", { username: "alice", password: PASSWORD, role: "user" });
    await api(base, admin, "POST", "/workers/register", { name: "alice", capabilities: ["can-execute"] });
    await api(base, admin, "POST", "/tasks", { id: HOSTILE_ID, brief: HOSTILE_BRIEF, type: "execute" });
    await api(base, admin, "POST", "/tasks", { id: "plain-task-0001", brief: "write the notes", type: "execute" });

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

    // Take the hostile task: it moves to "My tasks".
    await page.goto(`${base}/app`);
    const row = page.locator("tr", { hasText: HOSTILE_BRIEF });
    await Promise.all([page.waitForEvent("load"), row.getByRole("button", { name: "Take" }).click()]);
    const done = page.locator("button.done");
    await done.first().waitFor();
    check((await done.count()) === 1 && (await done.getAttribute("data-id")) === HOSTILE_ID,
      "Take moves the hostile task to My tasks");
    check((await page.textContent("body")).includes("My tasks (1)"), "My tasks counts it");

    // Done needs the runner role: the alert names the refusal and the page stays.
    expectedDialogs.push("Failed: 403 forbidden: requires role runner");
    const dialog = page.waitForEvent("dialog");
    await done.click();
    // The page does nothing after the alert: the count below runs once the
    // watcher has accepted it.
    await dialog;
    check(expectedDialogs.length === 0, "Done brings the 403 alert");
    check((await page.locator("button.done").count()) === 1, "the task stays mine after the refusal");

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
    if (coordinator) await stopAll([coordinator.child]);
    rmSync(dir, { recursive: true, force: true });
    if (failed && coordinator) console.error(`coordinator log (end):\n${coordinator.child.log.slice(-4000)}`);
  }
}

main().then(() => {
  console.log("PASS");
}, (err) => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exitCode = 1;
});
