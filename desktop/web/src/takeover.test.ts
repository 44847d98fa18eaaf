import { describe, expect, test } from "vitest";
import type { HostChild } from "./bridge";
import { takeOverActions } from "./takeover";
import { reduceRuns, type Runs } from "./tunnel";

const child = (over: Partial<HostChild>): HostChild => ({
  pid: 7, tag: "t1", args: ["tcp", "8080", "-key=secret"], running: true, code: null, signal: null, next: 2,
  lines: [
    { pid: 7, kind: "stdout", line: "TCP Tunnel established! Public Access: tcp://relay.example.com:30001" },
    { pid: 7, kind: "stdout", line: "[STATS] TX: 10 RX: 20" },
  ],
  ...over,
});

describe("a page that loads while side programs run", () => {
  test("rebuilds each tagged tunnel from the host's record, running or ended, and leaves the others", () => {
    const children = [child({}), child({ pid: 8, tag: "t2", running: false, code: 1, lines: [] }),
      child({ pid: 9, tag: null }), child({ pid: 10, tag: "gone" })];
    const runs = takeOverActions(children, ["t1", "t2"], 1000).reduce(reduceRuns, {} as Runs);
    expect(Object.keys(runs).sort()).toEqual(["t1", "t2"]);
    expect(runs.t1).toMatchObject({ phase: "connected", pid: 7, address: "tcp://relay.example.com:30001", tx: 10, rx: 20 });
    expect(runs.t1.lines[0].line).toBe("$ vandrel-cli tcp 8080 -key=••••••");
    expect(runs.t2).toMatchObject({ pid: null, exitCode: 1 });
    expect(runs.t2.phase).not.toBe("starting");
  });
});
