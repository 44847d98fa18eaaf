// The state of the tunnel the window runs, driven by the side program's events.
import { parseTunnelLine, type Stream, type TunnelMode } from "./output";

export const HISTORY_LIMIT = 5000;
// The plot shows the last five minutes at one sample per "[STATS]" line.
export const PLOT_WINDOW_MS = 5 * 60 * 1000;
export const RESTART_BASE_MS = 1000;
export const RESTART_MAX_MS = 60_000;
// A connection that lasted this long resets the restart delay.
export const STABLE_CONNECTION_MS = 60_000;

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
  lastError: string | null;
  inputError: boolean; // the last failure was a usage or input error: restarting cannot help
  exitCode: number | null;
  restartAttempt: number;
  restartAt: number | null;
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
  lastError: null,
  inputError: false,
  exitCode: null,
  restartAttempt: 0,
  restartAt: null,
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
  | { type: "restartScheduled"; at: number }
  | { type: "restartCancelled" }
  | { type: "clearLog" }
  | { type: "log"; text: string };

// Appends lines and keeps only the newest HISTORY_LIMIT, copying the history once.
export function appendLines(state: TunnelState, add: readonly LogLine[]): TunnelState {
  if (add.length === 0) return state;
  const keep = Math.max(0, Math.min(state.lines.length, HISTORY_LIMIT - add.length));
  const lines = state.lines.slice(state.lines.length - keep);
  for (let i = Math.max(0, add.length - HISTORY_LIMIT); i < add.length; i++) lines.push(add[i]);
  return { ...state, lines };
}

const systemLine = (line: string): LogLine => ({ kind: "system", line });

// The delay before restart number `attempt` (0 for the first): doubling from 1 s up to 60 s.
export function restartDelay(attempt: number): number {
  return Math.min(RESTART_BASE_MS * 2 ** Math.min(attempt, 16), RESTART_MAX_MS);
}

export function isRunning(state: TunnelState): boolean {
  return state.phase === "starting" || state.phase === "connected" || state.phase === "stopping";
}

// Whether the tunnel that just ended should be started again, given the user's choice.
export function shouldRestart(state: TunnelState, autoRestart: boolean): boolean {
  return autoRestart && (state.phase === "ended" || state.phase === "failed") && !state.inputError && state.pid === null;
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
      return { ...state, tx: parsed.tx, rx: parsed.rx, txRate, rxRate, samples, lastStats: { t, tx: parsed.tx, rx: parsed.rx } };
    }
    case "localFailure":
      return { ...state, failures: state.failures + 1 };
    case "sessionClosed":
      return { ...state, lastError: `Session closed: ${parsed.reason}` };
    case "fatal":
      return { ...state, lastError: parsed.message };
    case "usage":
      return { ...state, lastError: parsed.message, inputError: true };
    case "diagnostic":
      return parsed.level === "ERR" ? { ...state, lastError: parsed.message } : state;
    default:
      return state;
  }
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
          endedAt: null, tx: 0, rx: 0, txRate: 0, rxRate: 0, lastStats: null, failures: 0, lastError: null,
          inputError: false, exitCode: null, restartAt: null,
          samples: state.samples.filter((s) => s.t > action.t - PLOT_WINDOW_MS) },
        [systemLine(`$ ${action.commandLine}`)],
      );
    case "spawned":
      return state.phase === "starting" || state.phase === "stopping" ? { ...state, pid: action.pid } : state;
    case "spawnFailed":
      return appendLines({ ...state, phase: "failed", pid: null, endedAt: action.t, lastError: action.error,
        inputError: true }, [systemLine(`Could not start vandrel-cli: ${action.error}`)]);
    case "events": {
      let next = state;
      const lines: LogLine[] = [];
      for (const e of action.events) {
        if (e.pid !== next.pid) continue;
        if (e.kind === "stdout" || e.kind === "stderr") {
          lines.push(e);
          next = applyLine(next, e.kind, e.line, action.t);
        } else if (e.kind === "error") {
          lines.push(systemLine(`Reading from vandrel-cli failed: ${e.line}`));
        } else if (e.kind === "terminated") {
          next = appendLines(next, lines.splice(0));
          next = applyTermination(next, e.code, e.signal, action.t);
        }
      }
      return appendLines(next, lines);
    }
    case "stopRequested":
      return isRunning(state) ? { ...state, phase: "stopping" } : { ...state, restartAt: null };
    case "restartScheduled":
      return { ...state, restartAt: action.at, restartAttempt: state.restartAttempt + 1 };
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
