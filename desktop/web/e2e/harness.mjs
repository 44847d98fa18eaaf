// Runs the real window program under Xvfb and drives it through WebKitWebDriver.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Builder } from "selenium-webdriver";

// Defaults: the build folder of this work tree.
const build = (p) => new URL(`../../../build/${p}`, import.meta.url).pathname;
export const DESKTOP = process.env.VANDREL_DESKTOP ?? build("desktop/vandrel");
export const RELAY = process.env.VANDREL_RELAY ?? build("tests/relay/relay");
export const CERTS = process.env.VANDREL_CERTS ?? build("tests/certs");
export const ARTIFACTS = process.env.VANDREL_ARTIFACTS ?? build("desktop/artifacts");
const XVFB = process.env.VANDREL_XVFB ?? "Xvfb";
const WEBDRIVER = process.env.VANDREL_WEBDRIVER ?? "WebKitWebDriver";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 15000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(everyMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// An X server of our own; its display number comes back on a pipe.
export async function startXvfb() {
  const proc = spawn(XVFB, ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    proc.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => stopProcess(proc) };
}

export async function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((r) => proc.once("exit", r));
  proc.kill("SIGTERM");
  await Promise.race([exited, sleep(3000)]);
  if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGKILL");
}

// WebKitWebDriver with an environment for the window program: our display, a scratch home,
// and the test CA trusted by the side program.
export async function startDriver(display) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "vandrel-desktop-home-"));
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"), XDG_CONFIG_HOME: path.join(home, ".config"),
    SSL_CERT_FILE: path.join(CERTS, "ca.pem"), NO_AT_BRIDGE: "1" };
  delete env.SSL_CERT_DIR;
  const opened = installOpener(env);
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(WEBDRIVER, [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitFor("WebKitWebDriver", () => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => { s.end(); resolve(true); });
    s.on("error", () => resolve(false));
  }), 10000);
  return { url: `http://127.0.0.1:${port}`, home, opened, stop: () => stopProcess(proc) };
}

// Makes a recording program the default handler for web and mail addresses in the scratch home;
// returns a function that lists what it was asked to open.
function installOpener(env) {
  const log = path.join(env.HOME, "opened.txt");
  const script = path.join(env.HOME, "record-open.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const apps = path.join(env.XDG_DATA_HOME, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, "vandrel-test-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %u\nNoDisplay=true\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, "mimeapps.list"), "[Default Applications]\n" +
    ["http", "https", "mailto", "tel"].map((s) => `x-scheme-handler/${s}=vandrel-test-opener.desktop\n`).join(""));
  return () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
}

export async function openWindow(driverUrl) {
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({
      browserName: "Vandrel",
      "webkitgtk:browserOptions": { binary: DESKTOP, args: ["--automation"] },
    })
    .build();
  await driver.manage().setTimeouts({ script: 30000 });
  return driver;
}

// Calls a native command from the page; resolves to { ok } or { err }.
export function invoke(driver, command, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VANDREL__.invoke(arguments[0], arguments[1])
       .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e && e.message || e) }));`,
    command, args);
}

// Spawns the side program from the page and collects its events until it ends.
export function spawnAndCollect(driver, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const events = [];
     let pid = null;
     const id = window.__VANDREL__.listen("runner://child", (e) => {
       events.push(e);
       if (e.kind === "terminated" && e.pid === pid) { window.__VANDREL__.unlisten(id); done({ pid, events }); }
     });
     window.__VANDREL__.invoke("runner.spawn", { program: "bin/vandrel-cli", sidecar: true, args: arguments[0] })
       .then((p) => { pid = p; }, (e) => { window.__VANDREL__.unlisten(id); done({ err: String(e && e.message || e) }); });`,
    args);
}

// Process ids of running copies of the side program beside the window program.
// The memory maps of every web process running now.
export function webProcessMaps() {
  return fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p)).flatMap((pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`).includes("WebKitWebProcess") ? [fs.readFileSync(`/proc/${pid}/maps`, "utf8")] : [];
    } catch {
      return [];  // gone, or not ours to read
    }
  });
}

export function sideProgramPids() {
  const target = path.join(path.dirname(DESKTOP), "vandrel-cli");
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== target) continue;
      const state = fs.readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1]?.[0];
      if (state !== "Z") pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

// Why a tunnel cannot run end to end in this build yet, or null when it can: the test relay must
// play the public side (its -public-tcp option) and the multiplexer must be more than its stub.
export function tunnelUnavailable() {
  const help = spawnSync(RELAY, ["-h"], { encoding: "utf8" });
  if (!`${help.stdout}${help.stderr}`.includes("-public-tcp")) return "the test relay has no public side yet";
  const stub = new URL("../../../pkg/protocol/yamux/stub.cpp", import.meta.url);
  if (fs.existsSync(stub)) return "the multiplexer is still a stub in this build";
  return null;
}

// The relay's -listen value: every loopback address "localhost" may stand for, on one port, so
// the window's client finds the relay whichever address the machine's /etc/hosts lists first.
async function loopbackAddresses() {
  const ipv6 = await new Promise((resolve) => {
    const probe = net.createServer();
    probe.once("error", () => resolve(false));
    probe.listen(0, "::1", () => probe.close(() => resolve(true)));
  });
  return ipv6 ? "127.0.0.1:0,[::1]:0" : "127.0.0.1:0";
}

export async function startRelay(...flags) {
  const proc = spawn(RELAY, ["-listen", await loopbackAddresses(), "-cert", path.join(CERTS, "relay.pem"),
    "-key", path.join(CERTS, "relay.key"), ...flags], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  let buffered = "";
  proc.stdout.on("data", (d) => {
    buffered += d;
    const parts = buffered.split("\n");
    buffered = parts.pop();
    lines.push(...parts);
  });
  let errors = "";
  proc.stderr.on("data", (d) => { errors += d; });
  const listen = await waitFor("relay LISTEN line", () => lines.find((l) => l.startsWith("LISTEN ")), 10000);
  // send("close") makes the public scenario end the session it serves.
  return { address: listen.split(" ")[1], lines, errors: () => errors, send: (line) => proc.stdin.write(`${line}\n`),
    stop: () => stopProcess(proc) };
}

// A local TCP service that echoes what it gets, on the given port or on one of its own.
export async function startEcho(port = 0) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    s.on("error", () => {});
    s.pipe(s);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    stop: () => new Promise((r) => {
      for (const s of sockets) s.destroy();
      server.close(r);
    }),
  };
}

// A local TCP service on a port of its own that can be stopped and started again on that port.
export async function startRestartableEcho() {
  let echo = await startEcho();
  const port = echo.port;
  return {
    port,
    stop: () => echo.stop(),
    async start() {
      echo = await startEcho(port);
    },
  };
}

// Connects to host:port, sends a few bytes and resolves once the other side has closed: how a
// visitor meets a tunnel whose local service does not answer.
export function knock(hostPort) {
  const i = hostPort.lastIndexOf(":");
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(hostPort.slice(i + 1)), hostPort.slice(0, i).replace(/^\[|\]$/g, ""));
    let got = 0;
    socket.on("connect", () => socket.write("hello?"));
    socket.on("data", (d) => { got += d.length; });
    socket.on("close", () => resolve(got));
    socket.on("error", () => resolve(got));
    socket.setTimeout(10000, () => reject(new Error("the public side stayed open")));
  });
}

// Holds the lock on the fixed login callback port, so no other test binds it meanwhile.
export async function lockLoginPort() {
  const proc = spawn("flock", ["/tmp/vandrel-8989.lock", "sh", "-c", "echo locked; exec cat"], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    proc.stdout.once("data", resolve);
    proc.once("exit", (code) => reject(new Error(`flock exited with ${code}`)));
  });
  return () => new Promise((r) => { proc.once("exit", r); proc.stdin.end(); });
}

// Sends bytes to host:port and waits for as many back.
export function exchange(hostPort, bytes) {
  const i = hostPort.lastIndexOf(":");
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(hostPort.slice(i + 1)), hostPort.slice(0, i).replace(/^\[|\]$/g, ""));
    let got = 0;
    socket.on("data", (d) => {
      got += d.length;
      if (got >= bytes.length) {
        socket.end();
        resolve(got);
      }
    });
    socket.on("error", reject);
    socket.setTimeout(10000, () => reject(new Error("no echo through the tunnel")));
    socket.write(bytes);
  });
}

// A screenshot of the window. WebKit takes it at the page's next presentation update, and a page
// that is idle paints nothing, so the snapshot would wait until something on it changes (seconds
// later, or never). A pixel in the corner, all but transparent, changes colour meanwhile.
export async function takeScreenshot(driver) {
  await driver.executeScript(`
    const el = document.createElement("div");
    el.id = "screenshot-nudge";
    el.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01;z-index:99999";
    document.body.appendChild(el);
    let n = 0;
    window.screenshotNudge = setInterval(() => { el.style.background = n++ % 2 ? "#000" : "#010101"; }, 30);`);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript("clearInterval(window.screenshotNudge); document.getElementById('screenshot-nudge')?.remove()");
  }
}

export function saveScreenshot(name, base64) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  fs.writeFileSync(file, Buffer.from(base64, "base64"));
  return file;
}
