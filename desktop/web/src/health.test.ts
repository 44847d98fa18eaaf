import { describe, expect, test } from "vitest";
import { healthOf, summarise, SLOW_CONNECT_MS, type HealthContext } from "./health";
import { initialState, reduce, type Action, type ChildEvent, type TunnelState } from "./tunnel";

const PID = 7;
const out = (line: string): ChildEvent => ({ pid: PID, kind: "stdout", line });
const err = (line: string): ChildEvent => ({ pid: PID, kind: "stderr", line });
const end = (code: number | null): ChildEvent => ({ pid: PID, kind: "terminated", code, signal: code === null ? 9 : null });
const at = (t: number, ...events: ChildEvent[]): Action => ({ type: "events", events, t });
const ctx = (now: number, more: Partial<HealthContext> = {}): HealthContext =>
  ({ localPort: "8080", server: true, proxy: false, now, ...more });
const run = (...actions: Action[]): TunnelState =>
  [{ type: "starting", commandLine: "x", t: 0 } as Action, { type: "spawned", pid: PID, t: 0 } as Action, ...actions]
    .reduce(reduce, initialState);
const ANNOUNCE = out("TCP Tunnel established! Public Access: tcp://h:1");
const fatal = (text: string) => err(`2026/01/31 10:00:00 ${text}`);

describe("a tunnel's health", () => {
  // What each state says and where it leads; every state that needs the user is flagged.
  test.each([
    ["idle", initialState, 0, { kind: "idle", label: "Idle", attention: false }],
    ["connecting", run(), 3000, { kind: "connecting", label: "Connecting · 3s", message: null, attention: false }],
    ["connecting too long", run(), SLOW_CONNECT_MS + 2000,
      { kind: "connecting", label: "Connecting · 12s", message: "The relay has not answered yet.", step: "server", attention: true }],
    ["connected", run(at(10, ANNOUNCE)), 20, { kind: "connected", label: "Connected", up: true, attention: false }],
    ["local service down", run(at(10, ANNOUNCE), at(20, out("Failed to connect to local port 8080: connection refused"))), 30,
      { kind: "noLocal", up: true, attention: true,
        message: "Nothing answers on 127.0.0.1:8080. Start your service or change the port." }],
    ["key refused", run(at(10, fatal("Tunnel error: authentication failed: invalid API key"), end(1))), 20,
      { kind: "failed", label: "Failed", message: "The relay refused the API key (invalid API key).", step: "key" }],
    ["relay unreachable", run(at(10, fatal("Failed to connect to server."), end(1))), 20,
      { kind: "failed", message: "Could not reach the relay.", hint: "Check the server address and your network connection.", step: "server" }],
    ["ended by the relay", run(at(10, ANNOUNCE), at(20, out("Session closed: EOF"), end(0))), 30,
      { kind: "ended", label: "Ended by the relay", message: "The relay closed the connection.", up: false, attention: true }],
    ["stopped", reduce(run(), { type: "stopRequested" }), 10, { kind: "stopping" }],
  ] as const)("%s", (_, state, now, expected) => {
    expect(healthOf(state, ctx(now))).toMatchObject(expected);
  });

  test("through a proxy, an unreachable relay points at the proxy too", () => {
    const h = healthOf(run(at(10, fatal("Failed to connect to server."), end(1))), ctx(20, { proxy: true }));
    expect(h.message).toBe("Could not reach the relay through the proxy.");
    expect(h.hint).toContain("the proxy settings");
  });

  test("the local service answering again clears the warning", () => {
    let s = run(at(10, ANNOUNCE), at(20, out("[STATS] TX: 5 RX: 5"), out("Failed to connect to local port 8080: refused")));
    expect(healthOf(s, ctx(30)).kind).toBe("noLocal");
    s = reduce(s, at(5000, out("[STATS] TX: 9 RX: 9")));
    expect(healthOf(s, ctx(5000)).kind).toBe("connected");
  });

  // The log says "Restarting in 4 s." when the restart is planned; the status must count down
  // from the same figure even when the page's clock is up to a second behind.
  test("a planned restart counts down from the figure the log gave, with the reason", () => {
    let s = run(at(10, ANNOUNCE), at(20, out("Session closed: EOF"), end(0)));
    s = reduce(s, { type: "restartScheduled", at: 4020, delay: 4000 });
    expect(healthOf(s, ctx(-500))).toMatchObject({ kind: "restarting", label: "Restarting in 4 s",
      message: "The relay closed the connection.", attention: true });
    expect(healthOf(s, ctx(2100)).label).toBe("Restarting in 2 s");
    expect(healthOf(s, ctx(5000)).label).toBe("Restarting in 0 s");
  });
});

describe("the header's summary", () => {
  const h = (state: TunnelState) => healthOf(state, ctx(30));
  const up = run(at(10, ANNOUNCE));
  const down = run(at(10, ANNOUNCE), at(20, out("Failed to connect to local port 8080: refused")));
  const failed = run(at(10, fatal("Failed to connect to server."), end(1)));
  test.each([
    [[], "Nothing running", "idle"],
    [[initialState], "Nothing running", "idle"],
    [[up, up], "2 running", "connected"],
    [[up, down, initialState], "2 running · 1 needs attention", "noLocal"],
    [[failed, down], "1 running · 2 need attention", "failed"],
    [[failed], "1 needs attention", "failed"],
  ] as const)("%#: %s", (states, text, worst) => {
    expect(summarise(states.map(h))).toEqual({ text, worst });
  });
});
