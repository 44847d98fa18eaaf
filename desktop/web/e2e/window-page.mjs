// The page's helpers for the window tests, and the display they run on.
import assert from "node:assert/strict";
import { after, before } from "node:test";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { openWindow, saveScreenshot, sleep, startDriver, startXvfb, takeScreenshot, waitFor, DESKTOP } from "./harness.mjs";

// Why the account commands cannot be exercised in this build yet, or null when they can: `info`
// must read back a credentials file.
export function accountUnavailable() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "vandrel-account-probe-"));
  fs.mkdirSync(path.join(home, ".vandrel"), { mode: 0o700 });
  fs.writeFileSync(path.join(home, ".vandrel", "credentials.json"), '{"token":"t","api_key":"k"}', { mode: 0o600 });
  const cli = path.join(path.dirname(DESKTOP), "vandrel-cli");
  const r = spawnSync(cli, ["info"], { env: { ...process.env, HOME: home }, encoding: "utf8" });
  fs.rmSync(home, { recursive: true, force: true });
  return r.stdout === '{"token":"t","api_key":"k"}\n' ? null : "the account commands are not in this build yet";
}

export const GREETING = "Hello, World! This greeting comes from the native side of Vandrel.";

export const logLines = (driver) =>
  driver.executeScript("return Array.from(document.querySelectorAll('.log-line'), (e) => e.textContent)");
// Replaces a field's text as a user does: select all, then type over it. WebDriver's clear() sets
// the value behind React's back, and a render before the typing puts the old text back. Two
// calls: WebKitWebDriver holds a modifier down until the end of the call that pressed it.
export async function retype(field, value) {
  await field.sendKeys(Key.chord(Key.CONTROL, "a"));
  await field.sendKeys(value);
  assert.equal(await field.getAttribute("value"), value, "the field holds what was typed");
}
// Fills the server field, opening the advanced section unless remembered settings left it open.
export async function setServer(driver, address) {
  if ((await driver.findElements(By.id("server"))).length === 0) {
    const toggle = await driver.findElement(By.id("toggle-advanced"));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", toggle);
    await toggle.click();
  }
  const server = await driver.findElement(By.id("server"));
  await retype(server, address.replace("127.0.0.1", "localhost"));
}
export const text = async (driver, testId) => (await driver.findElement(By.css(`[data-testid="${testId}"]`)).getText()).trim();

// The elements a user needs while a tunnel runs.
export const ESSENTIAL = ["#start", "#stop", '[data-testid="status"]', '[data-testid="public-address"]', "#copy-address",
  '[data-testid="tx-total"]', '[data-testid="tx-rate"]', '[data-testid="rx-total"]', '[data-testid="rx-rate"]'];

// For each selector, whether the element is on screen and the topmost thing at its centre (so
// neither clipped by a scrolling region nor covered); with `scroll`, the page is scrolled to it first.
export function essentialsInView(driver, scroll) {
  return driver.executeScript(`
    const out = {};
    for (const sel of arguments[0]) {
      const el = document.querySelector(sel);
      if (!el) { out[sel] = "missing"; continue; }
      if (arguments[1]) el.scrollIntoView({ block: "center", inline: "nearest" });
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      const top = document.elementFromPoint(x, y);
      out[sel] = inside && top !== null && (el === top || el.contains(top)) ? "visible" : "hidden " + JSON.stringify(r);
    }
    return out;`, ESSENTIAL, scroll);
}

// Sizes of the regions, and whether the page scrolls in either direction.
export const regions = (driver) => driver.executeScript(`
  const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
  const overlap = (a, b) => { const p = document.querySelector(a).getBoundingClientRect(), q = document.querySelector(b).getBoundingClientRect();
    return p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom; };
  const page = document.scrollingElement;
  return { panel: box(".control-panel"), terminal: box(".terminal"), dashboard: box(".dashboard-pane"),
    clientWidth: page.clientWidth, sideways: page.scrollWidth > page.clientWidth, scrolls: page.scrollHeight > innerHeight,
    actionsOverText: overlap(".terminal-actions", ".terminal") };`);

export async function resize(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await waitFor(`${width} x ${height}`, async () => {
    const [w, h] = await driver.executeScript("return [innerWidth, innerHeight]");
    return w === width && h === height;
  });
  await driver.executeScript("window.scrollTo(0, 0)");
  await settle(driver);
}

// Waits until the settings dialog is open and has come to rest: it slides in, and a click during
// that lands where its target was a moment before (the small close button can be missed).
export async function dialogAtRest(driver) {
  await waitFor("the dialog at rest", () => driver.executeScript(`
    const dialog = document.querySelector(".modal-content");
    return dialog !== null && dialog.getAnimations().every((a) => a.playState === "finished");`));
}

// Waits until the page has painted what it was just given.
export async function settle(driver) {
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  await sleep(300);
}

// A screenshot into the artifacts. A snapshot WebKit cannot take within 15 s is skipped with a
// note rather than holding up the test: the screenshots show the states, the assertions test them.
export async function shot(driver, name) {
  const image = await Promise.race([takeScreenshot(driver), sleep(15000).then(() => null)]);
  if (image) saveScreenshot(name, image);
  else console.error(`screenshot ${name} not taken: no snapshot within 15 s`);
}

// A window of the display's web driver that starts from no remembered tunnels.
export async function freshWindow(webdriver) {
  const driver = await openWindow(webdriver.url);
  await waitFor("the page", () => driver.findElement(By.id("start")));
  await driver.executeScript("localStorage.clear(); location.reload()");
  await sleep(500);
  await waitFor("the page again", () => driver.findElement(By.id("start")));
  return driver;
}


// Starts an X server and the web driver for a test file's windows, and stops them after its
// tests; the returned object holds the driver (`display.webdriver`) once they run.
export function useDisplay() {
  const display = {};
  before(async () => {
    display.xvfb = await startXvfb();
    display.webdriver = await startDriver(display.xvfb.display);
  });
  after(async () => {
    await display.webdriver?.stop();
    await display.xvfb?.stop();
  });
  return display;
}
