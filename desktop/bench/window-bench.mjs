// Window benchmark: start-up time, smoothness with 1000 output lines a second, and memory bounded
// by the history cap. Runs the real window program under Xvfb with bench/fake-cli.mjs as its side
// program (copied beside a copy of the program, where the runner looks for it).
//   node desktop/bench/window-bench.mjs [build/desktop/vandrel] [seconds]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";

// A closed pipe on standard output must not skip the clean-up below.
process.stdout.on("error", () => {});

const here = path.dirname(new URL(import.meta.url).pathname);
const built = path.resolve(process.argv[2] ?? path.join(here, "../../build/desktop/vandrel"));
const seconds = Number(process.argv[3] ?? 60);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vandrel-bench-"));
fs.copyFileSync(built, path.join(dir, "vandrel"));
fs.chmodSync(path.join(dir, "vandrel"), 0o755);
fs.copyFileSync(path.join(here, "fake-cli.mjs"), path.join(dir, "vandrel-cli"));
fs.chmodSync(path.join(dir, "vandrel-cli"), 0o755);
const extensions = path.join(path.dirname(built), "web-extensions");
if (fs.existsSync(extensions)) fs.cpSync(extensions, path.join(dir, "web-extensions"), { recursive: true });
process.env.VANDREL_DESKTOP = path.join(dir, "vandrel");

const { openWindow, startDriver, startXvfb, waitFor, sleep, saveScreenshot } = await import(
  path.join(here, "../web/e2e/harness.mjs"));
const { By } = await import(path.join(here, "../web/node_modules/selenium-webdriver/index.js"));

const ticks = 100; // USER_HZ
const bootTime = Number(/btime (\d+)/.exec(fs.readFileSync("/proc/stat", "utf8"))[1]);
function processes() {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
      out.push({ pid: Number(pid), exe, ppid: Number(stat[1]), start: bootTime + Number(stat[19]) / ticks, rssKiB: rss,
        cpuSeconds: (Number(stat[11]) + Number(stat[12])) / ticks });
    } catch {
      // gone
    }
  }
  return out;
}
const windowProcess = () => processes().find((p) => p.exe === path.join(dir, "vandrel"));
const memory = () => {
  const all = processes();
  const main = all.find((p) => p.exe === path.join(dir, "vandrel"));
  const web = all.filter((p) => main && p.ppid === main.pid && p.exe.includes("WebKitWebProcess"));
  return { windowMiB: (main?.rssKiB ?? 0) / 1024, webProcessMiB: web.reduce((a, p) => a + p.rssKiB, 0) / 1024,
    windowCpu: main?.cpuSeconds ?? 0, webCpu: web.reduce((a, p) => a + p.cpuSeconds, 0) };
};

const xvfb = await startXvfb();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const loadAverage = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0];

// Start-up as a user sees it, with no WebDriver session: from the process's start to the first
// screen picture equal to the one the window then keeps (the page drawn, fonts and all), found by
// grabbing the screen every few milliseconds (first-paint.c). The home folder is kept from one
// start to the next, as a returning user's is.
const probe = path.join(dir, "first-paint");
const compiled = spawnSync("cc", ["-O2", "-o", probe, path.join(here, "first-paint.c"), "-lX11"], { stdio: "inherit" });
if (compiled.status === 0) {
  const home = path.join(dir, "home");
  fs.mkdirSync(home);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"), XDG_CONFIG_HOME: path.join(home, ".config") };
  const painted = [];
  for (let i = 0; i < Number(process.env.STARTUPS ?? 5) + 1; i++) {
    const run = spawnSync(probe, [xvfb.display, "1500", path.join(dir, "vandrel")], { env, encoding: "utf8" });
    if (run.status !== 0) throw new Error(`first-paint failed: ${run.stderr}`);
    if (i > 0) painted.push(Number(run.stdout.split(" ")[0]));  // the first start makes the home folder's files
  }
  console.log(`start-up: process start to the page drawn as it stays, no WebDriver, median of ${painted.length}: ` +
    `${median(painted).toFixed(2)} s (each ${painted.map((t) => t.toFixed(2)).join(", ")}; load average ${loadAverage()})`);
} else {
  console.log("start-up without WebDriver: not measured (no C compiler or X11 headers)");
}

const webdriver = await startDriver(xvfb.display);
// Start-up: several fresh windows, each from process start to the page's ready mark.
const startups = [];
for (let i = 0; i < Number(process.env.STARTUPS ?? 5); i++) {
  const d = await openWindow(webdriver.url);
  try {
    await waitFor("the page", () => d.findElement(By.id("start")));
    const readyAt = await waitFor("ready mark", () => d.executeScript("return window.vandrelReadyAt"));
    const navigationAt = await d.executeScript("return performance.timeOrigin");
    const main = windowProcess();
    const family = processes().filter((p) => p.pid === main.pid || p.ppid === main.pid);
    startups.push({ wall: readyAt / 1000 - main.start, page: (readyAt - navigationAt) / 1000,
      cpu: family.reduce((a, p) => a + p.cpuSeconds, 0) });
  } finally {
    await d.quit().catch(() => {});
  }
  await waitFor("window gone", () => windowProcess() === undefined, 10000);
}
const driver = await openWindow(webdriver.url);
try {
  await waitFor("the page", () => driver.findElement(By.id("start")));
  await waitFor("ready mark", () => driver.executeScript("return window.vandrelReadyAt"));
  console.log(`start-up with the WebDriver session: process start to interactive page, median of ${startups.length}: ` +
    `${median(startups.map((s) => s.wall)).toFixed(2)} s wall (each ${startups.map((s) => s.wall.toFixed(2)).join(", ")}; ` +
    `clock ticks of 10 ms; includes the WebDriver session); CPU of the window and its web processes by then, median ` +
    `${median(startups.map((s) => s.cpu)).toFixed(2)} s (load average ${loadAverage()})`);
  // The page's own part: from the start of its navigation (after the processes are up and the
  // WebDriver session is made) to the ready mark.
  console.log(`  of which the page, from navigation start to the ready mark: median ` +
    `${median(startups.map((s) => s.page)).toFixed(2)} s (each ${startups.map((s) => s.page.toFixed(2)).join(", ")})`);
  await sleep(10000);
  const idle = memory();

  await driver.findElement(By.css("#protocol option[value=tcp]")).click();
  await driver.findElement(By.id("start")).click();
  await waitFor("connected", async () => (await driver.findElement(By.css('[data-testid="status"]')).getText()) === "CONNECTED");
  await driver.executeScript(`
    window.benchFrames = [];
    let last = performance.now();
    const tick = (t) => { window.benchFrames.push(t - last); last = t; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);`);
  const samples = [];
  const cpuBefore = memory();
  const wallBefore = Date.now();
  for (let s = 5; s <= seconds; s += 5) {
    await sleep(5000);
    const lines = Number(await driver.findElement(By.css('[data-testid="terminal"]')).getAttribute("data-lines"));
    samples.push({ s, lines, ...memory() });
  }
  const cpuAfter = memory();
  const wall = (Date.now() - wallBefore) / 1000;
  const load = loadAverage();
  console.log(`CPU while streaming: window process ${(100 * (cpuAfter.windowCpu - cpuBefore.windowCpu) / wall).toFixed(0)} %, ` +
    `web process ${(100 * (cpuAfter.webCpu - cpuBefore.webCpu) / wall).toFixed(0)} % of one core (machine load average ${load} on ${os.cpus().length} cores)`);
  const frames = (await driver.executeScript("return window.benchFrames")).slice(1).sort((a, b) => a - b);
  const q = (p) => frames[Math.min(frames.length - 1, Math.floor(p * frames.length))].toFixed(1);
  console.log(`frames over ${seconds} s at 1000 lines/s: ${frames.length} (${(frames.length / seconds).toFixed(1)} fps); ` +
    `interval p50 ${q(0.5)} ms, p95 ${q(0.95)} ms, p99 ${q(0.99)} ms, max ${frames.at(-1).toFixed(1)} ms; ` +
    `frames over 50 ms: ${frames.filter((f) => f > 50).length}`);
  console.log(`memory idle: window ${idle.windowMiB.toFixed(0)} MiB, web process ${idle.webProcessMiB.toFixed(0)} MiB`);
  for (const m of samples)
    console.log(`  t=${String(m.s).padStart(3)} s  lines shown ${String(m.lines).padStart(4)}  window ${m.windowMiB.toFixed(0)} MiB  web process ${m.webProcessMiB.toFixed(0)} MiB`);
  if (process.env.SCREENSHOT_SIZE) {
    const [width, height] = process.env.SCREENSHOT_SIZE.split("x").map(Number);
    await driver.manage().window().setRect({ width, height });
    await sleep(1500);
  }
  saveScreenshot("bench-running.png", await driver.takeScreenshot());
  const peak = Math.max(...samples.map((m) => m.webProcessMiB));
  console.log(`web process peak while streaming: ${peak.toFixed(0)} MiB`);
  await driver.findElement(By.id("stop")).click();
  await waitFor("stopped", async () => (await driver.findElement(By.css('[data-testid="status"]')).getText()) === "STOPPED");
  await driver.findElement(By.id("clear-log")).click();
  for (const s of [5, 15, 30]) {
    await sleep(s === 5 ? 5000 : s === 15 ? 10000 : 15000);
    const m = memory();
    console.log(`  ${s} s after Stop and Clear: window ${m.windowMiB.toFixed(0)} MiB, web process ${m.webProcessMiB.toFixed(0)} MiB`);
  }
} finally {
  await driver.quit().catch(() => {});
  await webdriver.stop();
  await xvfb.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
