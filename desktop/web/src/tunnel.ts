// The state of the tunnel the window runs, driven by the side program's events.
import { parseTunnelLine, type Stream, type TunnelMode } from "./output";

export const HISTORY_LIMIT = 5000;
// The plot shows the last five minutes at one sample per "[STATS]" line.
export const PLOT_WINDOW_MS = 5 * 60 * 1000;
export const RESTART_BASE_MS = 1000;
export const RESTART_MAX_MS = 60_000;
// A connection that lasted this long resets the restart delay.
export const STABLE_CONNECTION_MS = 60_000;
// "[STATS]" lines this soon after a local-connection failure may still count bytes of a connection
// made before it, so they cannot show that the local service answers again.
export const LOCAL_SETTLE_MS = 1500;

export type LineSource = Stream | "system";

// One line of the history. Output lines are the runner's events themselves, kept as they came:
// no object of its own per line.
export interface LogLine {
  kind: LineSource;
  line: string;
}

export interface Sample {
  t: number;
  txRate: number;
  rxRate: number;
}

export type Phase =
  | "idle" // nothing started yet
  | "starting" // side program running, no announcement yet
  | "connected" // announcement seen
  | "stopping" // the user asked to stop
  | "stopped" // the user stopped it
  | "ended" // the side program ended on its own with status 0
  | "failed"; // the side program failed or could not start

export interface TunnelState {
  phase: Phase;
  pid: number | null;
  mode: TunnelMode | null;
  address: string | null;
  startedAt: number | null;
  connectedAt: number | null;
  endedAt: number | null;
  tx: number;
  rx: number;
  txRate: number;
  rxRate: number;
  lastStats: { t: number; tx: number; rx: number } | null;
  samples: Sample[];
  failures: number;
  // The local service refused the last connection: when, and the counters no later connection
  // may exceed before it counts as answering again.
  localDown: { at: number; tx: number; rx: number } | null;
  lastError: string | null;
  noRetry: boolean; // the last failure cannot be mended by starting again (input error, key refused)
  exitCode: number | null;
  restartAttempt: number;
  restartAt: number | null;
  restartDelayMs: number;
  lines: readonly LogLine[];
}

export const initialState: TunnelState = {
  phase: "idle",
  pid: null,
  mode: null,
  address: null,
  startedAt: null,
  connectedAt: null,
  endedAt: null,
  tx: 0,
  rx: 0,
  txRate: 0,
  rxRate: 0,
  lastStats: null,
  samples: [],
  failures: 0,
  localDown: null,
  lastError: null,
  noRetry: false,
  exitCode: null,
  restartAttempt: 0,
  restartAt: null,
  restartDelayMs: 0,
  lines: [],
};

export type ChildEvent =
  | { pid: number; kind: "stdout" | "stderr"; line: string }
  | { pid: number; kind: "error"; line: string }
  | { pid: number; kind: "terminated"; code: number | null; signal: number | null };

export type Action =
  | { type: "starting"; commandLine: string; t: number }
  | { type: "spawned"; pid: number; t: number }
  | { type: "spawnFailed"; error: string; t: number }
  | { type: "events"; events: ChildEvent[]; t: number }
  | { type: "stopRequested" }
  | { type: "restartScheduled"; at: number; delay: number }
  | { type: "restartCancelled" }
  | { type: "clearLog" }
  | { type: "log"; text: string };

// The wording of a restart count-down, the same in the log and in the status.
export function restartCountdown(ms: number): string {
  return `Restarting in ${Math.max(0, Math.ceil(ms / 1000))} s`;
}

// The relay refused the key: the same key would be refused again.
const KEY_REFUSED = /^Tunnel error: authentication failed/;

// Appends lines and keeps only the newest HISTORY_LIMIT, copying the history once; with
// `replaceLast`, the first new line takes the place of the last one kept.
export function appendLines(state: TunnelState, add: readonly LogLine[], replaceLast = false): TunnelState {
  if (add.length === 0) return state;
  const kept = replaceLast ? state.lines.length - 1 : state.lines.length;
  const keep = Math.max(0, Math.min(kept, HISTORY_LIMIT - add.length));
  const lines = state.lines.slice(kept - keep, kept);
  for (let i = Math.max(0, add.length - HISTORY_LIMIT); i < add.length; i++) lines.push(add[i]);
  return { ...state, lines };
}

const systemLine = (line: string): LogLine => ({ kind: "system", line });
const isStatsLine = (l: LogLine | undefined) => l !== undefined && l.kind === "stdout" && l.line.startsWith("[STATS] ");

// The delay before restart number `attempt` (0 for the first): doubling from 1 s up to 60 s.
export function restartDelay(attempt: number): number {
  return Math.min(RESTART_BASE_MS * 2 ** Math.min(attempt, 16), RESTART_MAX_MS);
}

export function isRunning(state: TunnelState): boolean {
  return state.phase === "starting" || state.phase === "connected" || state.phase === "stopping";
}

// Whether the tunnel that just ended should be started again, given the user's choice.
export function shouldRestart(state: TunnelState, autoRestart: boolean): boolean {
  return autoRestart && (state.phase === "ended" || state.phase === "failed") && !state.noRetry && state.pid === null;
}

function applyLine(state: TunnelState, stream: Stream, line: string, t: number): TunnelState {
  const parsed = parseTunnelLine(stream, line);
  switch (parsed.kind) {
    case "announce":
      return { ...state, phase: state.phase === "stopping" ? "stopping" : "connected", mode: parsed.mode,
        address: parsed.address, connectedAt: t, lastError: null };
    case "stats": {
      const last = state.lastStats;
      let { txRate, rxRate, samples } = state;
      if (last !== null && t > last.t) {
        const seconds = (t - last.t) / 1000;
        // Counters only grow; a smaller value means a new process, so it restarts from zero.
        txRate = Math.max(0, parsed.tx - last.tx) / seconds;
        rxRate = Math.max(0, parsed.rx - last.rx) / seconds;
        samples = samples.concat({ t, txRate, rxRate }).filter((s) => s.t > t - PLOT_WINDOW_MS);
      }
      return { ...state, tx: parsed.tx, rx: parsed.rx, txRate, rxRate, samples, lastStats: { t, tx: parsed.tx, rx: parsed.rx },
        localDown: localAfterStats(state.localDown, parsed.tx, parsed.rx, t) };
    }
    case "localFailure":
      return { ...state, failures: state.failures + 1,
        localDown: { at: t, tx: Math.max(state.tx, state.localDown?.tx ?? 0), rx: Math.max(state.rx, state.localDown?.rx ?? 0) } };
    case "sessionClosed":
      return { ...state, lastError: `Session closed: ${parsed.reason}` };
    case "fatal":
      return { ...state, lastError: parsed.message, noRetry: state.noRetry || KEY_REFUSED.test(parsed.message) };
    case "usage":
      return { ...state, lastError: parsed.message, noRetry: true };
    case "diagnostic":
      return parsed.level === "ERR" ? { ...state, lastError: parsed.message } : state;
    default:
      return state;
  }
}

// Whether the local service still counts as not answering after a "[STATS]" line: bytes beyond
// those counted when it last refused, in a line late enough not to hold older traffic, mean a
// connection reached it since. Lines just after the failure raise the mark instead.
function localAfterStats(down: TunnelState["localDown"], tx: number, rx: number, t: number): TunnelState["localDown"] {
  if (down === null) return null;
  const moved = tx > down.tx || rx > down.rx;
  if (!moved) return down;
  if (t - down.at < LOCAL_SETTLE_MS) return { ...down, tx, rx };
  return null;
}

function applyTermination(state: TunnelState, code: number | null, signal: number | null, t: number): TunnelState {
  const userStopped = state.phase === "stopping";
  const phase: Phase = userStopped ? "stopped" : code === 0 ? "ended" : "failed";
  let lastError = state.lastError;
  if (!userStopped && lastError === null)
    lastError = code === 0 ? "The tunnel ended." : code !== null ? `vandrel-cli exited with status ${code}` : `vandrel-cli was ended by signal ${signal}`;
  const stable = state.connectedAt !== null && t - state.connectedAt >= STABLE_CONNECTION_MS;
  const ending = userStopped ? "Stopped." : code !== null ? `vandrel-cli exited with status ${code}.` : `vandrel-cli was ended by signal ${signal}.`;
  return appendLines(
    { ...state, phase, pid: null, endedAt: t, exitCode: code, lastError: userStopped ? null : lastError,
      txRate: 0, rxRate: 0, restartAttempt: stable || userStopped ? 0 : state.restartAttempt },
    [systemLine(ending)],
  );
}

export function reduce(state: TunnelState, action: Action): TunnelState {
  switch (action.type) {
    case "starting":
      return appendLines(
        { ...state, phase: "starting", pid: null, mode: null, address: null, startedAt: action.t, connectedAt: null,
          endedAt: null, tx: 0, rx: 0, txRate: 0, rxRate: 0, lastStats: null, failures: 0, localDown: null, lastError: null,
          noRetry: false, exitCode: null, restartAt: null,
          samples: state.samples.filter((s) => s.t > action.t - PLOT_WINDOW_MS) },
        [systemLine(`$ ${action.commandLine}`)],
      );
    case "spawned":
      return state.phase === "starting" || state.phase === "stopping" ? { ...state, pid: action.pid } : state;
    case "spawnFailed":
      return appendLines({ ...state, phase: "failed", pid: null, endedAt: action.t, lastError: action.error,
        noRetry: true }, [systemLine(`Could not start vandrel-cli: ${action.error}`)]);
    case "events": {
      // A run of "[STATS]" lines with nothing between keeps only its newest: the counters are on
      // the dashboard, and a quiet tunnel's history is not worn away by them.
      let next = state;
      const lines: LogLine[] = [];
      let replaceLast = false;
      for (const e of action.events) {
        if (e.pid !== next.pid) continue;
        if (e.kind === "stdout" || e.kind === "stderr") {
          if (isStatsLine(e) && lines.length > 0 && isStatsLine(lines[lines.length - 1])) lines[lines.length - 1] = e;
          else {
            if (isStatsLine(e) && lines.length === 0) replaceLast = isStatsLine(next.lines[next.lines.length - 1]);
            lines.push(e);
          }
          next = applyLine(next, e.kind, e.line, action.t);
        } else if (e.kind === "error") {
          lines.push(systemLine(`Reading from vandrel-cli failed: ${e.line}`));
        } else if (e.kind === "terminated") {
          next = appendLines(next, lines.splice(0), replaceLast);
          replaceLast = false;
          next = applyTermination(next, e.code, e.signal, action.t);
        }
      }
      return appendLines(next, lines, replaceLast);
    }
    case "stopRequested":
      return isRunning(state) ? { ...state, phase: "stopping" } : { ...state, restartAt: null };
    case "restartScheduled":
      return { ...state, restartAt: action.at, restartDelayMs: action.delay, restartAttempt: state.restartAttempt + 1 };
    case "restartCancelled":
      return { ...state, restartAt: null, restartAttempt: 0, phase: isRunning(state) ? state.phase : "stopped" };
    case "clearLog":
      return { ...state, lines: [] };
    case "log":
      return appendLines(state, [systemLine(action.text)]);
  }
}

// The states of all tunnels, by tunnel id.
export type Runs = Record<string, TunnelState>;

export type RunsAction =
  | { type: "tunnel"; id: string; action: Action }
  | { type: "events"; events: ChildEvent[]; t: number }
  | { type: "remove"; id: string };

// Applies an action to one tunnel, hands each runner event to the tunnel whose side program sent
// it, or forgets a tunnel.
export function reduceRuns(runs: Runs, action: RunsAction): Runs {
  switch (action.type) {
    case "tunnel":
      return { ...runs, [action.id]: reduce(runs[action.id] ?? initialState, action.action) };
    case "remove": {
      const { [action.id]: _gone, ...rest } = runs;
      return rest;
    }
    case "events": {
      const byPid = new Map<number, ChildEvent[]>();
      for (const e of action.events) {
        const list = byPid.get(e.pid);
        if (list) list.push(e);
        else byPid.set(e.pid, [e]);
      }
      let next = runs;
      for (const [id, state] of Object.entries(runs)) {
        const events = state.pid === null ? undefined : byPid.get(state.pid);
        if (events === undefined) continue;
        if (next === runs) next = { ...runs };
        next[id] = reduce(state, { type: "events", events, t: action.t });
      }
      return next;
    }
  }
}
