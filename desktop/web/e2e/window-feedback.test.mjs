// The real window program under Xvfb, driven through WebKitWebDriver: what a tunnel tells the
// user, the keyboard, the dialog and the login.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  exchange, knock, lockLoginPort, tunnelUnavailable, sideProgramPids, sleep, startEcho, startRelay,
  startRestartableEcho, waitFor,
} from "./harness.mjs";
import {
  accountUnavailable, dialogAtRest, logLines, retype, setServer, text, resize, settle, shot,
  freshWindow, useDisplay,
} from "./window-page.mjs";

const display = useDisplay();

describe("a tunnel says what is wrong and what to do", { skip: tunnelUnavailable() ?? false, timeout: 240000 }, () => {
  let driver;
  before(async () => {
    driver = await freshWindow(display.webdriver);
    await resize(driver, 1100, 760);
    await shot(driver, "state-idle.png");
  });
  after(async () => {
    await driver?.quit().catch(() => {});
  });

  const item = async (name) => {
    for (const li of await driver.findElements(By.css(".tunnel-item")))
      if ((await li.findElement(By.css(".tunnel-name")).getAttribute("textContent")) === name) return li;
    throw new Error(`no tunnel named ${name}`);
  };
  const healthOf = async (name) => (await (await item(name)).findElement(By.css('[data-testid="tunnel-status"]')).getAttribute("data-health"));
  const focused = () => driver.executeScript("return document.activeElement?.id || document.activeElement?.tagName");
  const publicOf = (relay) => relay.lines.map((l) => /^PUBLIC tcp (\S+)/.exec(l)?.[1]).find(Boolean);
  // Sets up the selected tunnel: a name, tcp to the port, through the relay.
  async function configure(name, port, relay) {
    await retype(await driver.findElement(By.id("tunnel-name")), name);
    await driver.findElement(By.css("#protocol option[value=tcp]")).click();
    await retype(await driver.findElement(By.id("local-port")), String(port));
    await setServer(driver, relay.address);
  }
  async function addTunnel() {
    await driver.findElement(By.id("add-tunnel")).click();
    await waitFor("the new tunnel", async () => (await driver.findElement(By.id("local-port")).getAttribute("value")) === "");
  }

  test("nothing answers locally: amber with the port, back to connected once the service runs; beside a tunnel that runs", async () => {
    const service = await startRestartableEcho();
    await service.stop();
    const echo = await startEcho();
    // api's relay sends a frame for a stream it never opened: the client prints a diagnostic.
    const relays = [await startRelay("-once=false"), await startRelay("-once=false", "-stray-frame",
      "-response", '{"type":"AuthResponse","payload":{"success":true,"allocated_port":30002}}\n')];
    try {
      await configure("web", service.port, relays[0]);
      await driver.findElement(By.id("start")).click();
      await waitFor("web connected", async () => (await text(driver, "status")) === "CONNECTED", 20000);
      assert.equal(await focused(), "stop", "focus moves from Start to Stop");
      await addTunnel();
      await configure("api", echo.port, relays[1]);
      await driver.findElement(By.id("start")).click();
      await waitFor("api connected", async () => (await healthOf("api")) === "connected", 20000);
      assert.equal(await exchange(publicOf(relays[1]), Buffer.alloc(2000, 0x61)), 2000);
      const diagnostic = await waitFor("the diagnostic line", () => driver.executeScript(`
        const el = Array.from(document.querySelectorAll(".log-line")).find((e) => e.textContent.includes("[WARN] yamux: frame for missing stream"));
        return el ? [el.dataset.source, el.dataset.tone, getComputedStyle(el).color] : null;`));
      assert.deepEqual(diagnostic, ["stderr", "diagnostic", "rgb(142, 142, 150)"], "muted, not in the error style");
      // Switching tunnels starts at the top of the dashboard.
      await resize(driver, 800, 600);
      assert.ok(await driver.executeScript("const d = document.querySelector('.dashboard-pane'); d.scrollTop = d.scrollHeight; return d.scrollTop") > 0,
        "the dashboard scrolls at 800 x 600");

      await waitFor("web's public side", () => publicOf(relays[0]));
      await knock(publicOf(relays[0]));
      await waitFor("amber", async () => (await healthOf("web")) === "noLocal");
      assert.equal(await text(driver, "summary"), "2 RUNNING · 1 NEEDS ATTENTION");
      await (await item("web")).findElement(By.css(".tunnel-select")).click();
      assert.equal(await driver.executeScript("return document.querySelector('.dashboard-pane').scrollTop"), 0);
      await resize(driver, 1100, 760);
      assert.equal(await text(driver, "status"), "NO LOCAL SERVICE");
      assert.equal(await text(driver, "health-message"),
        `Nothing answers on 127.0.0.1:${service.port}. Start your service or change the port.`);
      assert.equal(await driver.executeScript(
        "return getComputedStyle(document.querySelector('[data-testid=status]')).color"), "rgb(251, 191, 36)");
      // The failure line stands out from ordinary output; [STATS] lines are hidden by default.
      const tones = await driver.executeScript(
        "return Array.from(document.querySelectorAll('.log-line'), (e) => [e.dataset.tone, e.textContent, getComputedStyle(e).color])");
      const failure = tones.find(([, t]) => t.startsWith("Failed to connect to local port"));
      assert.deepEqual(failure?.[2], "rgb(251, 191, 36)", JSON.stringify(tones));
      await shot(driver, "state-no-local-service.png");
      await shot(driver, "window-needs-attention.png");

      await service.start();
      await waitFor("connected again", async () => {
        await exchange(publicOf(relays[0]), Buffer.alloc(100, 0x62)).catch(() => 0);
        return (await text(driver, "status")) === "CONNECTED";
      }, 20000, 500);
      assert.equal(await text(driver, "summary"), "2 RUNNING");
      await shot(driver, "state-connected.png");

      // The log: [STATS] hidden until asked for; the log follows new output unless scrolled up.
      const stats = () => driver.executeScript("return document.querySelectorAll('.log-line[data-tone=stats]').length");
      assert.equal(await stats(), 0);
      await driver.findElement(By.id("show-stats")).click();
      await waitFor("[STATS] shown", async () => (await stats()) > 0);
      await driver.findElement(By.id("show-stats")).click();

      for (const name of ["web", "api"]) {
        await (await item(name)).findElement(By.css('[data-testid="tunnel-toggle"]')).click();
        await waitFor(`${name} stopped`, async () => (await healthOf(name)) === "stopped");
      }
      assert.equal(await text(driver, "summary"), "NOTHING RUNNING");
    } finally {
      for (const relay of relays) await relay.stop();
      await service.stop().catch(() => {});
      await echo.stop();
    }
  });

  test("the log stays where the user scrolled and jumps back on request; Copy takes what it shows; Remove asks first", async () => {
    const relay = await startRelay("-once=false");
    const terminal = () => driver.findElement(By.css('[data-testid="terminal"]'));
    const knocks = () => Promise.all(Array.from({ length: 30 }, () => knock(publicOf(relay))));
    try {
      await addTunnel();
      await configure("noisy", 9, relay);
      await driver.findElement(By.id("start")).click();
      await waitFor("connected", async () => (await text(driver, "status")) === "CONNECTED", 20000);
      await waitFor("its public side", () => publicOf(relay));
      await knocks();
      await waitFor("a log taller than its pane", () => driver.executeScript(
        "const t = arguments[0]; return t.scrollHeight > t.clientHeight + 200", terminal()));
      await driver.executeScript("arguments[0].scrollTop = 0", await terminal());
      await waitFor("following paused", async () => (await (await terminal()).getAttribute("data-follow")) === "false");
      const lines = Number(await (await terminal()).getAttribute("data-lines"));
      await knocks();
      await waitFor("more lines", async () => Number(await (await terminal()).getAttribute("data-lines")) > lines);
      await settle(driver);
      assert.equal(await driver.executeScript("return arguments[0].scrollTop", await terminal()), 0, "the log stays where it was put");
      await driver.findElement(By.id("jump-latest")).click();
      await waitFor("at the latest line", () => driver.executeScript(
        "const t = arguments[0]; return t.scrollTop + t.clientHeight >= t.scrollHeight - 2", terminal()));
      assert.equal(await (await terminal()).getAttribute("data-follow"), "true");
      assert.equal((await driver.findElements(By.id("jump-latest"))).length, 0);

      // Copy: pasted back through the system clipboard, the log as shown, without the hidden [STATS].
      await driver.findElement(By.id("copy-log")).click();
      await waitFor("copied", async () => (await driver.findElement(By.css(".terminal-note")).getText()) === "Log copied");
      await driver.executeScript(`const a = document.createElement("textarea"); a.id = "paste-here";
        a.style.cssText = "position:fixed;left:0;top:0;z-index:3000"; document.body.appendChild(a);`);
      const paste = await driver.findElement(By.id("paste-here"));
      await paste.sendKeys(Key.chord(Key.CONTROL, "v"));
      const pasted = (await paste.getAttribute("value")).split("\n");
      await driver.executeScript("document.getElementById('paste-here').remove()");
      assert.match(pasted[0], /^\$ vandrel-cli tcp 9 /);
      assert.ok(pasted.some((l) => /^TCP Tunnel established! /.test(l)), pasted.slice(0, 5).join("\n"));
      assert.ok(pasted.filter((l) => l.startsWith("Failed to connect to local port 9")).length >= 60);
      assert.ok(!pasted.some((l) => l.startsWith("[STATS]")), "hidden lines are not copied");

      await driver.findElement(By.id("stop")).click();
      await waitFor("stopped", async () => (await text(driver, "status")) === "STOPPED");
      const names = () => driver.executeScript("return Array.from(document.querySelectorAll('.tunnel-name'), (e) => e.textContent)");
      await driver.executeScript("window.confirm = () => false");
      await driver.findElement(By.id("remove-tunnel")).click();
      assert.ok((await names()).includes("noisy"), "a refusal keeps the tunnel");
      await driver.executeScript("window.confirm = (q) => { window.asked = q; return true; }");
      await driver.findElement(By.id("remove-tunnel")).click();
      await waitFor("removed", async () => !(await names()).includes("noisy"));
      assert.match(await driver.executeScript("return window.asked"), /^Remove the tunnel "noisy"\?/);
    } finally {
      await relay.stop();
    }
  });

  test("a refused key: failed, in words, with the way to the key field and to Log in; not restarted", async () => {
    const relay = await startRelay("-once=false", "-response",
      '{"type":"AuthResponse","payload":{"success":false,"error_message":"invalid API key"}}\n');
    try {
      await addTunnel();
      await configure("refused", 9, relay);
      await driver.findElement(By.id("start")).click();
      await waitFor("failed", async () => (await text(driver, "status")) === "FAILED", 20000);
      assert.equal(await text(driver, "health-message"), "The relay refused the API key (invalid API key).");
      await shot(driver, "state-key-refused.png");
      await driver.findElement(By.id("step-key")).click();
      await waitFor("the key field focused", async () => (await focused()) === "key");
      await driver.findElement(By.id("step-login")).click();
      await waitFor("the account tab", async () => (await driver.findElements(By.css('[data-testid="account-tab"]'))).length === 1);
      await dialogAtRest(driver);
      await driver.findElement(By.id("close-settings")).click();
      await waitFor("the dialog closed", async () => (await driver.findElements(By.css(".modal-overlay"))).length === 0);
      await sleep(1500);
      assert.equal(await text(driver, "status"), "FAILED", "a refused key is not tried again");
      assert.ok(!(await logLines(driver)).some((l) => l.startsWith("Restarting in")));
    } finally {
      await relay.stop();
    }
  });

  test("a relay that never answers: connecting with its elapsed time, then a hint", async () => {
    const relay = await startRelay("-auth", "silent", "-once=false");
    try {
      await addTunnel();
      await configure("silent", 9, relay);
      await driver.findElement(By.id("start")).click();
      await waitFor("connecting", async () => /^CONNECTING · \dS$/.test(await text(driver, "status")));
      const hint = await waitFor("the hint", () => text(driver, "health-hint").catch(() => null), 20000, 250);
      assert.equal(hint, "Check the server address and your network connection.");
      assert.match(await text(driver, "status"), /^CONNECTING · 1\dS$/);
      assert.equal(await text(driver, "health-message"), "The relay has not answered yet.");
      await shot(driver, "state-connecting-slow.png");
      await driver.findElement(By.id("stop")).click();
      await waitFor("stopped", async () => (await text(driver, "status")) === "STOPPED");
      assert.equal(await focused(), "start", "focus returns to Start after Stop");
      await shot(driver, "state-stopped.png");
    } finally {
      await relay.stop();
    }
  });

  test("the relay ends the session: restarting with the log's count-down, the address not offered, then connected again", async () => {
    const echo = await startEcho();
    const relay = await startRelay("-once=false");
    try {
      await addTunnel();
      await configure("ends", echo.port, relay);
      await driver.findElement(By.id("start")).click();
      await waitFor("connected", async () => (await text(driver, "status")) === "CONNECTED", 20000);
      assert.ok(await driver.findElement(By.id("copy-address")).isDisplayed());
      relay.send("close");
      const seen = await waitFor("restarting", async () => {
        const status = await text(driver, "status");
        return /^RESTARTING IN \d S$/.test(status) && status;
      }, 10000, 50);
      assert.equal(await driver.findElement(By.css('[data-testid="public-address"]')).getAttribute("data-ended"), "true");
      assert.equal((await driver.findElements(By.id("copy-address"))).length, 0, "an ended address is not offered for copying");
      await shot(driver, "state-restarting.png");
      const note = (await logLines(driver)).find((l) => l.startsWith("Restarting in "));
      assert.equal(note, "Restarting in 1 s.");
      assert.equal(seen, "RESTARTING IN 1 S", "the status counts down from the log's figure");
      await waitFor("connected again", async () => (await text(driver, "status")) === "CONNECTED", 20000);
      await driver.findElement(By.id("stop")).click();
      await waitFor("stopped", async () => (await text(driver, "status")) === "STOPPED");
    } finally {
      await relay.stop();
      await echo.stop();
    }
  });
});

describe("keyboard, dialog and login", { timeout: 240000 }, () => {
  let driver;
  before(async () => {
    driver = await freshWindow(display.webdriver);
  });
  after(async () => {
    await driver?.quit().catch(() => {});
  });
  const focused = () => driver.executeScript("return document.activeElement?.id || document.activeElement?.className || document.activeElement?.tagName");

  test("the dialog takes focus, keeps Tab inside and gives it back; list buttons say which tunnel", async () => {
    const toggles = await driver.executeScript(
      "return Array.from(document.querySelectorAll('[data-testid=tunnel-toggle]'), (b) => b.getAttribute('aria-label'))");
    assert.ok(toggles.every((l) => /^(Start|Stop) \S/.test(l)), JSON.stringify(toggles));
    const advanced = await driver.findElement(By.id("toggle-advanced"));
    const expanded = await advanced.getAttribute("aria-expanded");
    await advanced.click();
    assert.notEqual(await advanced.getAttribute("aria-expanded"), expanded);

    const gear = await driver.findElement(By.css(".btn-settings"));
    await gear.click();
    await waitFor("focus in the dialog", async () => (await focused()) === "tab-account");
    for (let i = 0; i < 12; i++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      assert.equal(await driver.executeScript("return document.querySelector('.modal-content').contains(document.activeElement)"), true,
        `Tab ${i + 1} left the dialog for ${await focused()}`);
    }
    await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    assert.equal(await driver.executeScript("return document.querySelector('.modal-content').contains(document.activeElement)"), true);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("dialog closed", async () => (await driver.findElements(By.css(".modal-overlay"))).length === 0);
    assert.equal(await driver.executeScript("return document.activeElement === document.querySelector('.btn-settings')"), true);
    // Every control shows focus with a ring, not a faint border change.
    const ring = await driver.executeScript(`
      const el = document.getElementById("local-port"); el.focus({ focusVisible: true });
      const s = getComputedStyle(el); return [s.outlineStyle, s.outlineColor, s.outlineWidth];`);
    assert.deepEqual(ring, ["solid", "rgb(96, 165, 250)", "2px"]);
  });

  test("Show under Advanced while a tunnel runs brings the locked fields into view, and takes no focus later", async () => {
    const relay = await startRelay("-auth", "silent", "-once=false");
    try {
      await driver.findElement(By.css("#protocol option[value=tcp]")).click();
      await retype(await driver.findElement(By.id("local-port")), "9");
      await setServer(driver, relay.address);
      const restart = await driver.findElement(By.id("auto-restart"));
      if (await restart.isSelected()) await restart.click();
      const toggle = await driver.findElement(By.id("toggle-advanced"));
      await toggle.click();
      assert.equal(await toggle.getAttribute("aria-expanded"), "false");
      await driver.findElement(By.id("start")).click();
      await waitFor("connecting", async () => /^CONNECTING/.test(await text(driver, "status")));
      await driver.executeScript("document.querySelector('.control-panel').scrollTop = 0");
      await toggle.click();
      await settle(driver);
      assert.equal(await focused(), "toggle-advanced", "a locked field takes no focus");
      const inView = await driver.executeScript(`
        const p = document.querySelector(".control-panel").getBoundingClientRect();
        const f = document.getElementById("server").getBoundingClientRect();
        return f.top >= p.top && f.bottom <= p.bottom;`);
      assert.equal(inView, true, "the server field is scrolled into view");

      // The tunnel ends on its own while Settings is open: focus stays in the dialog.
      await driver.findElement(By.css(".btn-settings")).click();
      await waitFor("focus in the dialog", async () => (await focused()) === "tab-account");
      await relay.stop();
      await waitFor("failed", async () => (await text(driver, "status")) === "FAILED", 20000);
      await settle(driver);
      assert.equal(await driver.executeScript("return document.querySelector('.modal-content').contains(document.activeElement)"), true,
        `focus left the dialog for ${await focused()}`);
      await driver.findElement(By.id("close-settings")).click();
    } finally {
      await relay.stop();
    }
  });

  test("at 360 x 640 Settings is usable, its tabs above the content", async () => {
    await resize(driver, 360, 640);
    try {
      await driver.findElement(By.css(".btn-settings")).click();
      await sleep(400);
      const box = await driver.executeScript(`
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return { dialog: r(".modal-content"), sidebar: r(".settings-sidebar"), main: r(".settings-main"),
          sideways: document.querySelector(".settings-main").scrollWidth > document.querySelector(".settings-main").clientWidth };`);
      assert.ok(box.dialog.width >= 330 && box.dialog.right <= 360, JSON.stringify(box));
      assert.ok(box.sidebar.bottom <= box.main.top + 1, `tabs above the content: ${JSON.stringify(box)}`);
      assert.ok(box.main.width >= 320 && box.main.height >= 300, JSON.stringify(box));
      assert.equal(box.sideways, false);
      await shot(driver, "settings-360x640.png");
      await driver.findElement(By.id("close-settings")).click();
    } finally {
      await resize(driver, 800, 600);
    }
  });

  test("a login keeps running when the dialog closes, and ends with its result", { skip: accountUnavailable() ?? false }, async () => {
    const unlock = await lockLoginPort();
    try {
      const credentials = path.join(display.webdriver.home, ".vandrel", "credentials.json");
      fs.rmSync(credentials, { force: true });
      await driver.findElement(By.css(".btn-settings")).click();
      await dialogAtRest(driver);
      await driver.findElement(By.id("tab-account")).click();
      await driver.findElement(By.id("login")).click();
      await waitFor("the banner", async () => (await text(driver, "login-banner")).startsWith("Waiting for the browser…"));
      // Closing the dialog, as a user does on the way to the browser, leaves the login running.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await waitFor("dialog closed", async () => (await driver.findElements(By.css(".modal-overlay"))).length === 0);
      await sleep(500);
      assert.equal(sideProgramPids().length, 1, "the login still runs");
      await shot(driver, "login-waiting.png");
      const status = await new Promise((resolve, reject) => {
        http.get("http://127.0.0.1:8989/callback?token=tok-from-browser&api_key=key-from-browser", (res) => {
          res.resume();
          resolve(res.statusCode);
        }).on("error", reject);
      });
      assert.equal(status, 200);
      await waitFor("the result", async () => (await text(driver, "login-result")).startsWith("Logged in."));
      assert.equal(JSON.parse(fs.readFileSync(credentials, "utf8")).api_key, "key-from-browser");
      await driver.findElement(By.id("dismiss-login")).click();

      // Cancel from the banner ends it and says so.
      await driver.findElement(By.css(".btn-settings")).click();
      await dialogAtRest(driver);
      await driver.findElement(By.id("tab-account")).click();
      await waitFor("logged in", async () => (await driver.findElement(By.id("login")).getText()) === "Log in again");
      await driver.findElement(By.id("login")).click();
      await driver.findElement(By.id("close-settings")).click();
      await waitFor("waiting again", async () => (await text(driver, "login-banner")).startsWith("Waiting for the browser…"));
      await driver.findElement(By.id("cancel-login")).click();
      await waitFor("cancelled", async () => (await text(driver, "login-result")) === "Login cancelled.");
      await waitFor("no side program", () => sideProgramPids().length === 0, 5000);
      await driver.findElement(By.id("dismiss-login")).click();
    } finally {
      await unlock();
    }
  });
});
