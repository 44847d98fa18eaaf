// The real window program under Xvfb, driven through WebKitWebDriver: the window, its native
// side and the tunnels it runs.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  exchange, invoke, openWindow, tunnelUnavailable, saveScreenshot, sideProgramPids, sleep,
  spawnAndCollect, startEcho, startRelay, takeScreenshot, waitFor, webProcessMaps, DESKTOP,
} from "./harness.mjs";
import {
  accountUnavailable, dialogAtRest, GREETING, logLines, retype, setServer, text, essentialsInView,
  regions, resize, settle, useDisplay,
} from "./window-page.mjs";

const display = useDisplay();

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
    driver = await openWindow(display.webdriver.url);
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
    await dialogAtRest(driver);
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
    await waitFor("the blank link opened", () => display.webdriver.opened().includes("https://example.com/blank"));
    await driver.actions().keyDown(Key.CONTROL).click(driver.findElement(By.id("plain"))).keyUp(Key.CONTROL).perform();
    await waitFor("the ctrl-clicked link opened", () => display.webdriver.opened().includes("https://example.com/ctrl"));
    await driver.findElement(By.id("ftp")).click();
    assert.deepEqual(await invoke(driver, "opener.openUrl", { url: "mailto:someone@example.com" }), { ok: null });
    assert.match((await invoke(driver, "opener.openUrl", { url: "ftp://example.com/x" })).err, /not allowed/);
    assert.match((await invoke(driver, "runner.open", { url: "file:///etc/passwd" })).err, /not allowed/);
    await waitFor("mail address opened", () => display.webdriver.opened().includes("mailto:someone@example.com"));
    assert.ok(!display.webdriver.opened().some((u) => u.startsWith("ftp:") || u.startsWith("file:")), display.webdriver.opened().join());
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
      await waitFor("the plain link opened", () => display.webdriver.opened().includes(`${foreign}/link.html`));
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
    const dir = path.join(display.webdriver.home, ".vandrel");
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
    driver = await openWindow(display.webdriver.url);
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
    driver = await openWindow(display.webdriver.url);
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
    const driver = await openWindow(display.webdriver.url);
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
