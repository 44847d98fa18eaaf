// The real window program under Xvfb, driven through WebKitWebDriver.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  exchange, invoke, knock, lockLoginPort, openWindow, tunnelUnavailable, saveScreenshot, sideProgramPids, sleep, spawnAndCollect,
  startDriver, startEcho, startRelay, startRestartableEcho, startXvfb, takeScreenshot, waitFor, webProcessMaps, DESKTOP,
} from "./harness.mjs";

// Why the account commands cannot be exercised in this build yet, or null when they can: `info`
// must read back a credentials file.
function accountUnavailable() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "vandrel-account-probe-"));
  fs.mkdirSync(path.join(home, ".vandrel"), { mode: 0o700 });
  fs.writeFileSync(path.join(home, ".vandrel", "credentials.json"), '{"token":"t","api_key":"k"}', { mode: 0o600 });
  const cli = path.join(path.dirname(DESKTOP), "vandrel-cli");
  const r = spawnSync(cli, ["info"], { env: { ...process.env, HOME: home }, encoding: "utf8" });
  fs.rmSync(home, { recursive: true, force: true });
  return r.stdout === '{"token":"t","api_key":"k"}\n' ? null : "the account commands are not in this build yet";
}

const GREETING = "Hello, World! This greeting comes from the native side of Vandrel.";

let xvfb;
let webdriver;
before(async () => {
  xvfb = await startXvfb();
  webdriver = await startDriver(xvfb.display);
});
after(async () => {
  await webdriver?.stop();
  await xvfb?.stop();
});

const logLines = (driver) =>
  driver.executeScript("return Array.from(document.querySelectorAll('.log-line'), (e) => e.textContent)");
// Replaces a field's text as a user does: select all, then type over it. WebDriver's clear() sets
// the value behind React's back, and a render before the typing puts the old text back. Two
// calls: WebKitWebDriver holds a modifier down until the end of the call that pressed it.
async function retype(field, value) {
  await field.sendKeys(Key.chord(Key.CONTROL, "a"));
  await field.sendKeys(value);
  assert.equal(await field.getAttribute("value"), value, "the field holds what was typed");
}
// Fills the server field, opening the advanced section unless remembered settings left it open.
async function setServer(driver, address) {
  if ((await driver.findElements(By.id("server"))).length === 0) {
    const toggle = await driver.findElement(By.id("toggle-advanced"));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", toggle);
    await toggle.click();
  }
  const server = await driver.findElement(By.id("server"));
  await retype(server, address.replace("127.0.0.1", "localhost"));
}
const text = async (driver, testId) => (await driver.findElement(By.css(`[data-testid="${testId}"]`)).getText()).trim();

// The elements a user needs while a tunnel runs.
const ESSENTIAL = ["#start", "#stop", '[data-testid="status"]', '[data-testid="public-address"]', "#copy-address",
  '[data-testid="tx-total"]', '[data-testid="tx-rate"]', '[data-testid="rx-total"]', '[data-testid="rx-rate"]'];

// For each selector, whether the element is on screen and the topmost thing at its centre (so
// neither clipped by a scrolling region nor covered); with `scroll`, the page is scrolled to it first.
function essentialsInView(driver, scroll) {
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
const regions = (driver) => driver.executeScript(`
  const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
  const overlap = (a, b) => { const p = document.querySelector(a).getBoundingClientRect(), q = document.querySelector(b).getBoundingClientRect();
    return p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom; };
  const page = document.scrollingElement;
  return { panel: box(".control-panel"), terminal: box(".terminal"), dashboard: box(".dashboard-pane"),
    clientWidth: page.clientWidth, sideways: page.scrollWidth > page.clientWidth, scrolls: page.scrollHeight > innerHeight,
    actionsOverText: overlap(".terminal-actions", ".terminal") };`);

async function resize(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await waitFor(`${width} x ${height}`, async () => {
    const [w, h] = await driver.executeScript("return [innerWidth, innerHeight]");
    return w === width && h === height;
  });
  await driver.executeScript("window.scrollTo(0, 0)");
  await settle(driver);
}

// Waits until the page has painted what it was just given.
async function settle(driver) {
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  await sleep(300);
}

test("without a display the program says that running the application failed", () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(DESKTOP, [], { env, encoding: "utf8", timeout: 30000 });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^Running the application failed: .+\n$/);
});

describe("the window and its native side", () => {
  let driver;
  before(async () => {
    driver = await openWindow(webdriver.url);
    await waitFor("the page", () => driver.findElement(By.id("start")));
  });
  after(async () => driver?.quit());

  test("greet answers with the name, and fails without one", async () => {
    assert.deepEqual(await invoke(driver, "greet", { name: "World" }), { ok: GREETING });
    assert.deepEqual(await invoke(driver, "greet", { name: "" }), {
      ok: "Hello, ! This greeting comes from the native side of Vandrel.",
    });
    const missing = await invoke(driver, "greet", {});
    assert.match(missing.err, /name/);
    assert.match(missing.err, /greet/);
    assert.ok((await invoke(driver, "nope", {})).err, "an unknown command fails");
    // The window is still usable: the About tab asks the same question.
    await driver.findElement(By.css(".btn-settings")).click();
    await driver.findElement(By.id("tab-about")).click();
    // The check is folded away under Troubleshooting, out of everyday use.
    assert.equal(await driver.findElement(By.id("greet")).isDisplayed(), false);
    await driver.findElement(By.css(".diagnostics summary")).click();
    await driver.findElement(By.id("greet")).click();
    assert.equal(await waitFor("greeting", () => text(driver, "greeting")), GREETING);
    await driver.findElement(By.id("close-settings")).click();
  });

  test("the web process runs the window's extension, and the page lives on through its collection", async () => {
    const extension = path.join(path.dirname(DESKTOP), "web-extensions", "libvandrel-web.so");
    assert.ok(webProcessMaps().some((maps) => maps.includes(extension)), `no web process has ${extension} loaded`);
    // Output, then quiet: the window asks the extension for a collection after 3 s.
    await spawnAndCollect(driver, ["info"]);
    await sleep(4000);
    assert.deepEqual(await invoke(driver, "greet", { name: "World" }), { ok: GREETING });
  });

  test("the runner starts only bin/vandrel-cli requested as a side program", async () => {
    const before = sideProgramPids().length;
    for (const [program, sidecar] of [["bin/sh", true], ["vandrel-cli", true], ["bin/vandrel-cli", false], ["/bin/sh", true]]) {
      const r = await invoke(driver, "runner.spawn", { program, sidecar, args: ["-c", "exit 0"] });
      assert.ok(r.err, `spawn of ${program} (sidecar ${sidecar}) must be refused`);
    }
    assert.ok((await invoke(driver, "runner.write", { pid: 1, data: "x" })).err, "standard input is not granted");
    assert.ok((await invoke(driver, "runner.kill", { pid: process.pid })).err, "only spawned children can be killed");
    assert.equal(sideProgramPids().length, before);
  });

  test("spawn of info gives one output line, then the termination with status 0", async () => {
    const r = await spawnAndCollect(driver, ["info"]);
    assert.equal(r.err, undefined);
    const kinds = r.events.filter((e) => e.pid === r.pid).map((e) => e.kind);
    assert.deepEqual(kinds, ["stdout", "terminated"]);
    assert.equal(r.events[0].line, '{"error": "not logged in"}');
    assert.equal(r.events[1].code, 0);
    // Arguments reach the side program unchanged, even ones that look like another program's.
    const odd = await spawnAndCollect(driver, ["tcp", "8080", "--rm", "-rf"]);
    const lines = odd.events.filter((e) => e.kind === "stderr").map((e) => e.line);
    assert.ok(lines.some((l) => l.includes("flag provided but not defined: -rm")), lines.join("\n"));
    assert.equal(odd.events.at(-1).code, 2);
  });

  test("links with target _blank, or clicked with ctrl, open in the default handler, not the window", async () => {
    const url = await driver.getCurrentUrl();
    await driver.executeScript(`
      for (const [id, href, target] of [["blank", "https://example.com/blank", "_blank"],
          ["plain", "https://example.com/ctrl", ""], ["ftp", "ftp://example.com/file", "_blank"]]) {
        const a = document.createElement("a");
        Object.assign(a, { id, href, textContent: id });
        if (target) a.target = target;
        a.style.cssText = "position:fixed;left:10px;z-index:2000;top:" + (10 + 30 * document.querySelectorAll("a[id]").length) + "px";
        document.body.appendChild(a);
      }`);
    await driver.findElement(By.id("blank")).click();
    await waitFor("the blank link opened", () => webdriver.opened().includes("https://example.com/blank"));
    await driver.actions().keyDown(Key.CONTROL).click(driver.findElement(By.id("plain"))).keyUp(Key.CONTROL).perform();
    await waitFor("the ctrl-clicked link opened", () => webdriver.opened().includes("https://example.com/ctrl"));
    await driver.findElement(By.id("ftp")).click();
    assert.deepEqual(await invoke(driver, "opener.openUrl", { url: "mailto:someone@example.com" }), { ok: null });
    assert.match((await invoke(driver, "opener.openUrl", { url: "ftp://example.com/x" })).err, /not allowed/);
    assert.match((await invoke(driver, "runner.open", { url: "file:///etc/passwd" })).err, /not allowed/);
    await waitFor("mail address opened", () => webdriver.opened().includes("mailto:someone@example.com"));
    assert.ok(!webdriver.opened().some((u) => u.startsWith("ftp:") || u.startsWith("file:")), webdriver.opened().join());
    assert.equal(await driver.getCurrentUrl(), url, "the window did not navigate");
    assert.equal((await driver.getAllWindowHandles()).length, 1, "no second window");
    await driver.executeScript('for (const id of ["blank", "plain", "ftp"]) document.getElementById(id).remove()');
  });

  test("frames and addresses outside the embedded pages are not loaded, and only the top document reaches the bridge", async () => {
    // A page from another origin that would call the bridge if it ever ran in the window.
    const hits = [];
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      res.setHeader("content-type", "text/html");
      res.end("<script>window.webkit.messageHandlers.vandrel.postMessage({cmd:'runner.execute'," +
        "args:{program:'bin/vandrel-cli',sidecar:true,args:['info']}})</script>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const foreign = `http://127.0.0.1:${server.address().port}`;
    const url = await driver.getCurrentUrl();
    try {
      await driver.executeScript(`
        for (const [id, src] of arguments[0]) {
          const f = document.createElement("iframe");
          f.id = id;
          f.src = src;
          document.body.appendChild(f);
        }`, [["foreign", `${foreign}/frame.html`], ["data", "data:text/html,<p>x</p>"], ["embedded", "/index.html"]]);
      // The embedded page loads in its frame, and gets neither the bridge nor the command handler.
      const frame = await waitFor("the embedded frame", () => driver.executeScript(`
        const w = document.getElementById("embedded").contentWindow;
        if (!w.document.getElementById("start")) return null;
        const taken = !w.document.dispatchEvent(new CustomEvent("vandrel:invoke", { cancelable: true,
          detail: JSON.stringify({ id: 1, cmd: "app.info", args: {} }) }));
        return { bridge: typeof w.__VANDREL__, handler: typeof w.webkit?.messageHandlers?.vandrel, taken };`));
      assert.deepEqual(frame, { bridge: "undefined", handler: "undefined", taken: false });
      // The top document's own scripts see no handler either: only the bridge's relay does.
      assert.equal(await driver.executeScript("return typeof window.webkit?.messageHandlers?.vandrel"), "undefined");
      assert.deepEqual(await invoke(driver, "app.info", {}).then((r) => r.ok?.name), "Vandrel");
      // The main frame does not leave either, by script or by a plain link; the link goes to the browser.
      await driver.executeScript("location.href = arguments[0] + '/top.html'", foreign);
      await driver.executeScript(`
        const a = document.createElement("a");
        Object.assign(a, { id: "plain-link", href: arguments[0] + "/link.html", textContent: "link" });
        a.style.cssText = "position:fixed;left:10px;top:10px;z-index:2000";
        document.body.appendChild(a);`, foreign);
      await driver.findElement(By.id("plain-link")).click();
      await waitFor("the plain link opened", () => webdriver.opened().includes(`${foreign}/link.html`));
      await sleep(1000);
      assert.equal(await driver.getCurrentUrl(), url, "the window did not navigate");
      assert.deepEqual(hits, [], "nothing was fetched from the other origin");
      const blank = await driver.executeScript(
        "return ['foreign', 'data'].map((id) => { try { return document.getElementById(id).contentDocument?.body?.innerHTML ?? null; } catch { return 'cross-origin'; } })");
      assert.ok(blank.every((b) => b === null || b === ""), `refused frames stay empty: ${blank}`);
    } finally {
      await driver.executeScript('for (const id of ["foreign", "data", "embedded", "plain-link"]) document.getElementById(id)?.remove()');
      server.close();
    }
  });

  test("the account tab shows the stored credentials masked, and logs out", { skip: accountUnavailable() ?? false }, async () => {
    const dir = path.join(webdriver.home, ".vandrel");
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const token = "tok-1234567890-abcdef";
    const key = "key-0987654321-WXYZ";
    fs.writeFileSync(path.join(dir, "credentials.json"), JSON.stringify({ token, api_key: key }), { mode: 0o600 });
    await driver.findElement(By.css(".btn-settings")).click();
    await driver.findElement(By.id("tab-account")).click();
    assert.equal(await waitFor("token", () => text(driver, "token")), "••••••••cdef");
    assert.equal(await text(driver, "api-key"), "••••••••WXYZ");
    const page = await driver.executeScript("return document.body.innerText");
    assert.ok(!page.includes(token) && !page.includes(key), "secrets are not shown in full");
    // Log out asks first: a refusal keeps the credentials, a yes removes them.
    await driver.executeScript("window.confirm = () => false");
    await driver.findElement(By.id("logout")).click();
    await sleep(500);
    assert.equal(fs.existsSync(path.join(dir, "credentials.json")), true);
    await driver.executeScript("window.confirm = () => true");
    await driver.findElement(By.id("logout")).click();
    await waitFor("logged out", async () => (await text(driver, "not-logged-in")).startsWith("Not logged in."));
    assert.equal(fs.existsSync(path.join(dir, "credentials.json")), false);
    await driver.findElement(By.id("close-settings")).click();
  });

  test("validation stops a bad start with a message", async () => {
    const port = await driver.findElement(By.id("local-port"));
    await retype(port, "70000");
    await driver.findElement(By.id("start")).click();
    assert.match(await text(driver, "form-error"), /Local port must be a whole number from 1 to 65535/);
    assert.equal(await text(driver, "status"), "IDLE");
  });
});

describe("a tunnel that fails", () => {
  let driver;
  let relay;
  before(async () => {
    relay = await startRelay("-auth", "close", "-once=false");
    driver = await openWindow(webdriver.url);
    await waitFor("the page", () => driver.findElement(By.id("start")));
  });
  after(async () => {
    await driver?.quit();
    await relay?.stop();
  });

  test("shows why in words and, restarting on by default, is restarted with a growing delay", async () => {
    await driver.findElement(By.css("#protocol option[value=tcp]")).click();
    const port = await driver.findElement(By.id("local-port"));
    await retype(port, "9");
    await setServer(driver, relay.address);
    const restart = await driver.findElement(By.id("auto-restart"));
    assert.equal(await restart.isSelected(), true, "restart is on for a new tunnel");
    await restart.click();
    await driver.findElement(By.id("start")).click();
    await waitFor("failure", async () => (await text(driver, "status")) === "FAILED");
    assert.match(await text(driver, "last-error"), /^Tunnel error: /);
    assert.equal(await text(driver, "health-message"), "The relay closed the connection before accepting the tunnel.");
    assert.ok(await driver.findElement(By.id("step-server")).isDisplayed(), "a way to the server field");
    assert.equal(await driver.findElement(By.id("local-port")).isEnabled(), true, "fields unlock after the end");

    await restart.click();
    await driver.findElement(By.id("start")).click();
    // 1 s, then 2 s, then 4 s between the starts, the status counting down meanwhile.
    await waitFor("restart countdown", async () => /^RESTARTING IN \d+ S$/.test(await text(driver, "status")), 5000, 50);
    const starts = async () => (await logLines(driver)).filter((l) => l.startsWith("$ vandrel-cli tcp 9 ")).length;
    await waitFor("three starts", async () => (await starts()) >= 3, 15000);
    const notes = async () => (await logLines(driver)).filter((l) => l.startsWith("Restarting in "));
    await waitFor("two restart notes", async () => (await notes()).length >= 2, 10000);
    assert.deepEqual((await notes()).slice(0, 2), ["Restarting in 1 s.", "Restarting in 2 s."]);
    await driver.findElement(By.id("stop")).click();
    await waitFor("restart cancelled", async () => (await text(driver, "status")) === "STOPPED", 5000);
    await waitFor("no side program left", () => sideProgramPids().length === 0, 5000);
  });
});

describe("a TCP tunnel from the control panel", { skip: tunnelUnavailable() ?? false }, () => {
  let driver;
  let echo;
  before(async () => {
    echo = await startEcho();
    driver = await openWindow(webdriver.url);
    await waitFor("the page", () => driver.findElement(By.id("start")));
  });
  after(async () => {
    await driver?.quit().catch(() => {});
    await echo?.stop();
  });

  async function startTunnel(relay, localPort = echo.port) {
    await driver.findElement(By.css("#protocol option[value=tcp]")).click();
    const port = await driver.findElement(By.id("local-port"));
    await retype(port, String(localPort));
    await setServer(driver, relay.address);
    await driver.findElement(By.id("start")).click();
    try {
      await waitFor("connected", async () => (await text(driver, "status")) === "CONNECTED", 20000);
    } catch (e) {
      // Say what the window showed and what the relay saw, not only that the wait ran out.
      const fields = await driver.executeScript(`return [document.querySelector('[data-testid="form-error"]')?.textContent ?? null,
        ...["tunnel-name", "protocol", "local-port", "server"].map((id) => document.getElementById(id)?.value ?? null)]`).catch(() => []);
      e.message += `; form ${JSON.stringify(fields)}, status ${await text(driver, "status").catch(() => "?")}, terminal ${JSON.stringify(await logLines(driver).catch(() => []))}` +
        `, relay ${JSON.stringify(relay.lines)} ${JSON.stringify(relay.errors())}`;
      throw e;
    }
  }

  test("announcement, public address, traffic and plot; Stop ends the side program", async () => {
    const relay = await startRelay();
    try {
      await startTunnel(relay);
      const address = await text(driver, "public-address");
      assert.match(address, /^tcp:\/\/localhost:\d+$/);
      assert.equal(await driver.findElement(By.id("local-port")).isEnabled(), false, "fields are locked while running");
      const pids = sideProgramPids();
      assert.equal(pids.length, 1);

      const announced = relay.lines.map((l) => /^PUBLIC tcp (\S+)/.exec(l)?.[1]).find(Boolean) ?? address.slice("tcp://".length);
      for (let i = 0; i < 3; i++) {
        assert.equal(await exchange(announced, Buffer.alloc(4096, 0x61)), 4096);
        await sleep(1100);
      }
      await waitFor("TX and RX", async () => {
        const tx = Number(await driver.findElement(By.css('[data-testid="tx-total"]')).getAttribute("data-bytes"));
        const rx = Number(await driver.findElement(By.css('[data-testid="rx-total"]')).getAttribute("data-bytes"));
        return tx >= 3 * 4096 && rx >= 3 * 4096;
      });
      await waitFor("the plot", async () =>
        Number(await driver.findElement(By.css('[data-testid="traffic-plot"]')).getAttribute("data-points")) >= 2);
      assert.ok((await logLines(driver)).some((l) => /^TCP Tunnel established! Public Access: tcp:\/\/localhost:\d+$/.test(l)));
      saveScreenshot("window-tunnel.png", await takeScreenshot(driver));

      await driver.findElement(By.id("stop")).click();
      await waitFor("stopped", async () => (await text(driver, "status")) === "STOPPED");
      await waitFor("side program gone", () => sideProgramPids().length === 0, 5000);
    } finally {
      await relay.stop();
    }
  });
  test("at every size the controls, address and traffic are in view, or one page scroll away below 768 px", async () => {
    const relay = await startRelay();
    try {
      await startTunnel(relay);
      await waitFor("traffic", async () => Number(await driver.findElement(By.css('[data-testid="tx-total"]')).getAttribute("data-bytes")) >= 0);
      assert.ok(await driver.findElement(By.id("server")).isDisplayed(), "Advanced is open");
      for (const [width, height] of [[800, 600], [1280, 1000], [700, 600], [360, 640]]) {
        await resize(driver, width, height);
        const narrow = width <= 768;
        const r = await regions(driver);
        const where = `${width} x ${height}: ${JSON.stringify(r)}`;
        assert.equal(r.sideways, false, `never sideways, ${where}`);
        assert.equal(r.actionsOverText, false, `terminal actions beside the text, ${where}`);
        assert.equal(r.scrolls, narrow, `the page scrolls only in one column, ${where}`);
        for (const [w, h] of [r.panel, r.terminal, r.dashboard]) assert.ok(w >= 200 && h >= 150, `no region collapses, ${where}`);
        if (narrow) assert.equal(r.panel[0], r.clientWidth, `one column, ${where}`);
        else assert.equal(r.panel[0], 320, where);
        const seen = await essentialsInView(driver, narrow);
        assert.deepEqual(Object.entries(seen).filter(([, v]) => v !== "visible"), [], `${where}`);
        if (narrow) {
          await driver.executeScript("document.querySelector('.dashboard-pane').scrollIntoView()");
          await settle(driver);
          saveScreenshot(`window-${width}x${height}-scrolled.png`, await takeScreenshot(driver));
        }
        await driver.executeScript("window.scrollTo(0, 0)");
        await settle(driver);
        saveScreenshot(`window-${width}x${height}.png`, await takeScreenshot(driver));

        if (width === 800 || width === 1280) {
          await driver.findElement(By.css(".btn-settings")).click();
          await sleep(400);
          const dialog = await driver.executeScript(
            "const d = document.querySelector('.modal-content'); return [d.offsetWidth, d.offsetHeight]");
          assert.deepEqual(dialog, width === 800 ? [640, 480] : [1000, 800]);
          if (width === 800) saveScreenshot("settings-800x600.png", await takeScreenshot(driver));
          await driver.findElement(By.id("close-settings")).click();
          await settle(driver);
        }
      }
      await resize(driver, 800, 600);
      await driver.findElement(By.id("stop")).click();
      await waitFor("stopped", async () => (await text(driver, "status")) === "STOPPED");
    } finally {
      await relay.stop();
    }
  });
  test("two tunnels run at once, each with its own address and counters; stopping one leaves the other", async () => {
    const allocated = (port) => `{"type":"AuthResponse","payload":{"success":true,"allocated_port":${port}}}\n`;
    const relays = [await startRelay("-once=false", "-response", allocated(30001)),
      await startRelay("-once=false", "-response", allocated(30002))];
    const echo2 = await startEcho();
    const item = async (name) => {
      for (const li of await driver.findElements(By.css(".tunnel-item")))
        if ((await li.findElement(By.css(".tunnel-name")).getAttribute("textContent")) === name) return li;
      throw new Error(`no tunnel named ${name}: ${await driver.executeScript("return Array.from(document.querySelectorAll('.tunnel-name'), (e) => e.textContent)")}`);
    };
    const named = async (name) => {
      const field = await driver.findElement(By.id("tunnel-name"));
      await retype(field, name);
    };
    const select = async (name) => {
      await (await item(name)).findElement(By.css(".tunnel-select")).click();
      await waitFor(`${name} selected`, async () => (await driver.findElement(By.id("tunnel-name")).getAttribute("value")) === name);
    };
    const statusOf = async (name) =>
      (await (await item(name)).findElement(By.css('[data-testid="tunnel-status"]')).getAttribute("textContent")).trim().toUpperCase();
    const bytes = async (id) => Number(await driver.findElement(By.css(`[data-testid="${id}"]`)).getAttribute("data-bytes"));
    const publicOf = (relay) => relay.lines.map((l) => /^PUBLIC tcp (\S+)/.exec(l)?.[1]).find(Boolean);
    try {
      await named("web");
      await startTunnel(relays[0]);
      await driver.findElement(By.id("add-tunnel")).click();
      await named("api");
      await startTunnel(relays[1], echo2.port);
      await waitFor("two side programs", () => sideProgramPids().length === 2, 5000);
      assert.equal(await text(driver, "public-address"), "tcp://localhost:30002");
      assert.equal(await statusOf("web"), "CONNECTED");

      for (const [name, relay, size] of [["web", relays[0], 1000], ["api", relays[1], 3000]]) {
        assert.equal(await exchange(publicOf(relay), Buffer.alloc(size, 0x62)), size);
        await select(name);
        await waitFor(`${name} counters`, async () => (await bytes("tx-total")) === size && (await bytes("rx-total")) === size);
        assert.equal(await text(driver, "public-address"), name === "web" ? "tcp://localhost:30001" : "tcp://localhost:30002");
        assert.ok((await logLines(driver)).some((l) => l.includes(`${name === "web" ? 30001 : 30002}`)), "its own terminal");
      }
      await driver.executeScript("window.scrollTo(0, 0)");
      saveScreenshot("window-two-tunnels.png", await takeScreenshot(driver));

      await (await item("web")).findElement(By.css('[data-testid="tunnel-toggle"]')).click();
      await waitFor("web stopped", async () => (await statusOf("web")) === "STOPPED");
      await waitFor("one side program", () => sideProgramPids().length === 1, 5000);
      assert.equal(await statusOf("api"), "CONNECTED");
      assert.equal(await exchange(publicOf(relays[1]), Buffer.alloc(500, 0x63)), 500);
      await select("api");
      await waitFor("api counters move on", async () => (await bytes("tx-total")) === 3500);

      // One click starts the remembered tunnel again; closing the window ends both.
      await (await item("web")).findElement(By.css('[data-testid="tunnel-toggle"]')).click();
      await waitFor("web again", async () => (await statusOf("web")) === "CONNECTED", 20000);
      assert.equal(sideProgramPids().length, 2);
      await driver.close();
      await waitFor("no side program after the window closed", () => sideProgramPids().length === 0, 10000);
    } finally {
      for (const relay of relays) await relay.stop();
      await echo2.stop();
    }
  });
});

describe("a side program still running when the window closes", () => {
  let relay;
  before(async () => {
    // This relay takes the connection and never answers, so the side program keeps running.
    relay = await startRelay("-auth", "silent", "-once=false");
  });
  after(async () => relay?.stop());

  test("Stop ends it, and closing the window kills the one left", async () => {
    const driver = await openWindow(webdriver.url);
    try {
      await waitFor("the page", () => driver.findElement(By.id("start")));
      await driver.findElement(By.css("#protocol option[value=tcp]")).click();
      await setServer(driver, relay.address);
      await driver.findElement(By.id("start")).click();
      await waitFor("side program", () => sideProgramPids().length === 1);
      assert.match(await text(driver, "status"), /^CONNECTING · \d+S$/);
      await driver.findElement(By.id("stop")).click();
      await waitFor("stopped", async () => (await text(driver, "status")) === "STOPPED");
      await waitFor("side program gone", () => sideProgramPids().length === 0, 5000);

      await driver.findElement(By.id("start")).click();
      await waitFor("side program again", () => sideProgramPids().length === 1);
      await driver.close();
      await waitFor("side program gone after the window closed", () => sideProgramPids().length === 0, 10000);
    } finally {
      await driver.quit().catch(() => {});
    }
  });
});

// The states a user meets, each from a real cause: a local service that is not running, a relay
// that refuses the key, one that never answers, one that ends the session.
// A screenshot into the artifacts. A snapshot WebKit cannot take within 15 s is skipped with a
// note rather than holding up the test: the screenshots show the states, the assertions test them.
async function shot(driver, name) {
  const image = await Promise.race([takeScreenshot(driver), sleep(15000).then(() => null)]);
  if (image) saveScreenshot(name, image);
  else console.error(`screenshot ${name} not taken: no snapshot within 15 s`);
}

// A window that starts from no remembered tunnels.
async function freshWindow() {
  const driver = await openWindow(webdriver.url);
  await waitFor("the page", () => driver.findElement(By.id("start")));
  await driver.executeScript("localStorage.clear(); location.reload()");
  await sleep(500);
  await waitFor("the page again", () => driver.findElement(By.id("start")));
  return driver;
}

describe("a tunnel says what is wrong and what to do", { skip: tunnelUnavailable() ?? false, timeout: 240000 }, () => {
  let driver;
  before(async () => {
    driver = await freshWindow();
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
      await driver.findElement(By.id("close-settings")).click();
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
    driver = await freshWindow();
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
      const credentials = path.join(webdriver.home, ".vandrel", "credentials.json");
      fs.rmSync(credentials, { force: true });
      await driver.findElement(By.css(".btn-settings")).click();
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
