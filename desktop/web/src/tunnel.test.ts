import { describe, expect, test } from "vitest";
import {
  HISTORY_LIMIT, PLOT_WINDOW_MS, initialState, reduce, reduceRuns, restartDelay, shouldRestart, type Action, type ChildEvent,
  type Runs,
  type TunnelState,
} from "./tunnel";

const PID = 4242;
const out = (line: string): ChildEvent => ({ pid: PID, kind: "stdout", line });
const err = (line: string): ChildEvent => ({ pid: PID, kind: "stderr", line });
const ended = (code: number | null, signal: number | null = null): ChildEvent => ({ pid: PID, kind: "terminated", code, signal });

function run(actions: Action[], state: TunnelState = initialState): TunnelState {
  return actions.reduce(reduce, state);
}
const started = (t = 0) => run([{ type: "starting", commandLine: "vandrel-cli tcp 8080", t }, { type: "spawned", pid: PID, t }]);
const at = (t: number, ...events: ChildEvent[]): Action => ({ type: "events", events, t });

describe("a tunnel's state", () => {
  test("connects on the announcement, not before", () => {
    let s = started();
    expect(s.phase).toBe("starting");
    s = reduce(s, at(10, out("TCP Tunnel established! Public Access: tcp://relay.example.com:30001")));
    expect(s).toMatchObject({ phase: "connected", mode: "tcp", address: "tcp://relay.example.com:30001", connectedAt: 10 });
  });

  test("rates come from successive [STATS] lines and feed the plot", () => {
    let s = started();
    s = reduce(s, at(1000, out("[STATS] TX: 1000 RX: 500")));
    expect(s).toMatchObject({ tx: 1000, rx: 500, txRate: 0, rxRate: 0 });
    expect(s.samples).toHaveLength(0);
    s = reduce(s, at(3000, out("[STATS] TX: 5000 RX: 500")));
    expect(s).toMatchObject({ tx: 5000, txRate: 2000, rxRate: 0 });
    s = reduce(s, at(4000, out("[STATS] TX: 5000 RX: 1524")));
    expect(s).toMatchObject({ txRate: 0, rxRate: 1024 });
    expect(s.samples.map((p) => p.t)).toEqual([3000, 4000]);
    // The plot keeps the last five minutes only.
    s = reduce(s, at(4000 + PLOT_WINDOW_MS, out("[STATS] TX: 5000 RX: 1524")));
    expect(s.samples.map((p) => p.t)).toEqual([4000 + PLOT_WINDOW_MS]);
  });

  test("two lines in one batch with the same time give no rate", () => {
    const s = reduce(started(), at(1000, out("[STATS] TX: 10 RX: 0"), out("[STATS] TX: 20 RX: 0")));
    expect(s).toMatchObject({ tx: 20, txRate: 0 });
  });

  test("counts local-connection failures", () => {
    const fail = out("Failed to connect to local port 8080: connection refused");
    expect(reduce(started(), at(1, fail, fail, fail)).failures).toBe(3);
  });

  test("an unexpected end shows why and stays restartable; a stop by the user does not", () => {
    let s = reduce(started(), at(5, out("TCP Tunnel established! Public Access: tcp://h:1"), out("Session closed: EOF"), ended(0)));
    expect(s).toMatchObject({ phase: "ended", pid: null, lastError: "Session closed: EOF", exitCode: 0 });
    expect(shouldRestart(s, true)).toBe(true);
    expect(shouldRestart(s, false)).toBe(false);

    s = run([{ type: "stopRequested" }, at(7, ended(null, 9))], started());
    expect(s).toMatchObject({ phase: "stopped", lastError: null });
    expect(shouldRestart(s, true)).toBe(false);
  });

  test("a fatal line is the reason a failed tunnel shows; a refused key is not tried again", () => {
    const refused = reduce(started(), at(5, err("2026/01/31 10:00:00 Tunnel error: authentication failed: invalid key"), ended(1)));
    expect(refused).toMatchObject({ phase: "failed", lastError: "Tunnel error: authentication failed: invalid key", noRetry: true });
    expect(shouldRestart(refused, true)).toBe(false);
    const unreachable = reduce(started(), at(5, err("2026/01/31 10:00:00 Failed to connect to server."), ended(1)));
    expect(unreachable).toMatchObject({ phase: "failed", lastError: "Failed to connect to server." });
    expect(shouldRestart(unreachable, true)).toBe(true);
  });

  // The local service stops, is refused, then answers again; "[STATS]" lines just after a
  // failure may count bytes of an older connection and must not clear it.
  test("a refused local connection marks the local service down until later traffic passes", () => {
    const fail = out("Failed to connect to local port 8080: connection refused");
    let s = reduce(started(), at(0, out("TCP Tunnel established! Public Access: tcp://h:1"), out("[STATS] TX: 100 RX: 100")));
    expect(s.localDown).toBeNull();
    s = reduce(s, at(5000, fail));
    expect(s.localDown).toMatchObject({ at: 5000 });
    s = reduce(s, at(5800, out("[STATS] TX: 150 RX: 120"))); // bytes of the connection before the failure
    expect(s.localDown).toMatchObject({ tx: 150, rx: 120 });
    s = reduce(s, at(7000, out("[STATS] TX: 150 RX: 120"))); // nothing new: still down
    expect(s.localDown).not.toBeNull();
    s = reduce(s, at(9000, fail)); // refused again: the wait starts over
    s = reduce(s, at(9500, out("[STATS] TX: 150 RX: 130")));
    expect(s.localDown).not.toBeNull();
    s = reduce(s, at(12000, out("[STATS] TX: 150 RX: 140"))); // bytes reached the service
    expect(s.localDown).toBeNull();
  });

  test("a run of [STATS] lines keeps only its newest, across batches; other lines stay", () => {
    let s = reduce(started(), at(1, out("[STATS] TX: 1 RX: 1"), out("[STATS] TX: 2 RX: 2")));
    s = reduce(s, at(2, out("[STATS] TX: 3 RX: 3")));
    s = reduce(s, at(3, out("hello"), out("[STATS] TX: 4 RX: 4"), out("[STATS] TX: 5 RX: 5"), ended(0)));
    expect(s.lines.map((l) => l.line)).toEqual(["$ vandrel-cli tcp 8080", "[STATS] TX: 3 RX: 3", "hello",
      "[STATS] TX: 5 RX: 5", "vandrel-cli exited with status 0."]);
  });

  test("input errors are not restarted: the same command line would fail again", () => {
    const s = reduce(started(), at(5, out("Invalid local port"), ended(1)));
    expect(s).toMatchObject({ phase: "failed", lastError: "Invalid local port", noRetry: true });
    expect(shouldRestart(s, true)).toBe(false);
    const failedSpawn = reduce(initialState, { type: "spawnFailed", error: "No such file or directory", t: 0 });
    expect(shouldRestart(failedSpawn, true)).toBe(false);
  });

  test("a process killed by a signal without a line still says what happened", () => {
    const s = reduce(started(), at(5, ended(null, 9)));
    expect(s).toMatchObject({ phase: "failed", lastError: "vandrel-cli was ended by signal 9" });
  });

  test("events of other children are ignored", () => {
    const s = reduce(started(), at(5, { pid: 1, kind: "stdout", line: "[STATS] TX: 9 RX: 9" }, { pid: 1, kind: "terminated", code: 0, signal: null }));
    expect(s).toMatchObject({ phase: "starting", tx: 0 });
  });

  test("the history keeps the newest lines only", () => {
    const lines = Array.from({ length: HISTORY_LIMIT + 500 }, (_, i) => out(`line ${i}`));
    const s = reduce(started(), at(1, ...lines));
    expect(s.lines).toHaveLength(HISTORY_LIMIT);
    expect(s.lines.every((l, i) => l.line === `line ${500 + i}`)).toBe(true);
    const more = reduce(s, at(2, out("next")));
    expect(more.lines).toHaveLength(HISTORY_LIMIT);
    expect([more.lines[0].line, more.lines.at(-1)?.line]).toEqual(["line 501", "next"]);
    expect(s.lines.at(-1)?.line).toBe(`line ${HISTORY_LIMIT + 499}`);
    expect(reduce(s, { type: "clearLog" }).lines).toHaveLength(0);
  });

  test("stderr and the runner's own notes are kept apart from stdout", () => {
    const s = reduce(started(), at(1, out("a"), err("b"), { pid: PID, kind: "error", line: "broken pipe" }));
    expect(s.lines.map((l) => [l.kind, l.line])).toEqual([
      ["system", "$ vandrel-cli tcp 8080"],
      ["stdout", "a"],
      ["stderr", "b"],
      ["system", "Reading from vandrel-cli failed: broken pipe"],
    ]);
  });

  test("a new start clears the counters but keeps the history", () => {
    let s = reduce(started(), at(1000, out("[STATS] TX: 10 RX: 20"), out("Failed to connect to local port 1: x"), ended(0)));
    s = reduce(s, { type: "starting", commandLine: "vandrel-cli tcp 8080", t: 2000 });
    expect(s).toMatchObject({ tx: 0, rx: 0, failures: 0, lastError: null, phase: "starting", address: null });
    expect(s.lines.length).toBeGreaterThan(3);
  });
});

describe("restart delay", () => {
  test("doubles from one second up to a minute", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 50].map(restartDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
  });

  test("grows with each unexpected end and resets after a stable connection", () => {
    let s = reduce(started(0), at(10, ended(1)));
    s = reduce(s, { type: "restartScheduled", at: 1000, delay: 1000 });
    s = run([{ type: "starting", commandLine: "x", t: 1000 }, { type: "spawned", pid: PID, t: 1000 }, at(1100, ended(1))], s);
    s = reduce(s, { type: "restartScheduled", at: 3000, delay: 2000 });
    expect(s.restartAttempt).toBe(2);
    s = run([{ type: "starting", commandLine: "x", t: 3000 }, { type: "spawned", pid: PID, t: 3000 },
      at(3100, out("TCP Tunnel established! Public Access: tcp://h:1")), at(3100 + 61_000, ended(0))], s);
    expect(s.restartAttempt).toBe(0);
  });

  test("cancelling a pending restart leaves the tunnel stopped", () => {
    let s = reduce(reduce(started(), at(10, ended(1))), { type: "restartScheduled", at: 1000, delay: 1000 });
    s = reduce(s, { type: "restartCancelled" });
    expect(s).toMatchObject({ phase: "stopped", restartAt: null });
    expect(shouldRestart(s, true)).toBe(false);
  });
});

describe("several tunnels", () => {
  test("each runner event reaches the tunnel whose side program sent it; others are untouched", () => {
    let runs: Runs = {};
    for (const [id, pid] of [["web", 10], ["api", 11]] as const) {
      runs = reduceRuns(runs, { type: "tunnel", id, action: { type: "starting", commandLine: "x", t: 0 } });
      runs = reduceRuns(runs, { type: "tunnel", id, action: { type: "spawned", pid, t: 0 } });
    }
    const api = runs.api;
    runs = reduceRuns(runs, { type: "events", t: 1000, events: [
      { pid: 10, kind: "stdout", line: "HTTP Tunnel established! Public Access: https://a.example.com" },
      { pid: 99, kind: "stdout", line: "[STATS] TX: 5 RX: 5" },
      { pid: 10, kind: "stdout", line: "[STATS] TX: 7 RX: 9" },
    ] });
    expect(runs.web).toMatchObject({ phase: "connected", address: "https://a.example.com", tx: 7, rx: 9 });
    expect(runs.api).toBe(api);
    runs = reduceRuns(runs, { type: "events", t: 2000, events: [{ pid: 11, kind: "terminated", code: 1, signal: null }] });
    expect(runs.api.phase).toBe("failed");
    expect(runs.web.phase).toBe("connected");
    runs = reduceRuns(runs, { type: "remove", id: "api" });
    expect(Object.keys(runs)).toEqual(["web"]);
  });
});
