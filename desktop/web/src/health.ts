// What a tunnel's state means to its user: one health with its words, and what to do about it.
import { formatDuration } from "./format";
import { isRunning, restartCountdown, type TunnelState } from "./tunnel";

export type HealthKind =
  | "idle"
  | "connecting"
  | "connected"
  | "noLocal" // connected, but the local service refuses connections
  | "restarting"
  | "ended" // the relay ended the session
  | "failed"
  | "stopping"
  | "stopped";

// Where the user can mend a failure: the API key field, the login, the server and proxy fields, the port.
export type NextStep = "key" | "server" | "port";

export interface Health {
  kind: HealthKind;
  label: string; // a few words for the list and the header
  message: string | null; // what is wrong, in a sentence
  hint: string | null; // what to check or do
  step: NextStep | null;
  attention: boolean; // the user should look at it
  up: boolean; // the public address works
}

// A connection attempt that lasts longer than this gets a hint on what to check.
export const SLOW_CONNECT_MS = 10_000;

export interface HealthContext {
  localPort: string;
  server: boolean; // a server is given rather than found by the director
  proxy: boolean;
  now: number;
}

interface Reason {
  message: string;
  hint: string | null;
  step: NextStep | null;
}

// A fatal or closing line in plain words, with the next step.
export function explainFailure(error: string | null, ctx: HealthContext): Reason {
  const where = ctx.proxy ? "the server address, the proxy settings and your network connection" : "the server address and your network connection";
  if (error === null) return { message: "vandrel-cli ended without saying why.", hint: null, step: null };
  const refused = /^Tunnel error: authentication failed: ?(.*)$/.exec(error);
  if (refused)
    return { message: `The relay refused the API key${refused[1] ? ` (${refused[1]})` : ""}.`,
      hint: "Enter a valid API key under Advanced, or log in to store one.", step: "key" };
  if (error === "Failed to connect to server.")
    return { message: ctx.proxy ? "Could not reach the relay through the proxy." : "Could not reach the relay.",
      hint: `Check ${where}.`, step: "server" };
  if (error === "TLS Handshake failed.")
    return { message: "The secure connection to the relay failed.",
      hint: `Check ${where}; something on the way may be intercepting the connection.`, step: "server" };
  const discovery = /^Discovery failed: (.*)$/.exec(error);
  if (discovery)
    return { message: `Could not find a relay (${discovery[1]}).`,
      hint: "Check your network connection, or enter a server under Advanced.", step: "server" };
  const closed = /^Session closed: (.*)$/.exec(error);
  if (closed)
    return { message: closed[1] === "EOF" ? "The relay closed the connection." : `The relay ended the session: ${closed[1]}.`,
      hint: null, step: null };
  if (/^Tunnel error: failed to read auth response/.test(error))
    return { message: "The relay closed the connection before accepting the tunnel.", hint: `Check ${where}.`, step: "server" };
  const tunnel = /^Tunnel error: (.*)$/.exec(error);
  if (tunnel)
    return { message: `The relay did not accept the tunnel: ${tunnel[1]}.`, hint: `Check ${where}.`, step: "server" };
  if (error === "Invalid local port" || /^Usage: /.test(error))
    return { message: `vandrel-cli rejected the settings: ${error}.`, hint: "Check the local port.", step: "port" };
  const spawn = /^(vandrel-cli exited with status \d+|vandrel-cli was ended by signal .*)$/.exec(error);
  if (spawn) return { message: `${spawn[1]}.`, hint: null, step: null };
  return { message: error.endsWith(".") ? error : `${error}.`, hint: null, step: null };
}

// The health of one tunnel at time `now`.
export function healthOf(state: TunnelState, ctx: HealthContext): Health {
  const port = ctx.localPort.trim() || "?";
  const base = { message: null, hint: null, step: null, attention: false, up: false };
  if (state.restartAt !== null && !isRunning(state)) {
    const left = Math.min(state.restartAt - ctx.now, state.restartDelayMs);
    const why = explainFailure(state.lastError, ctx);
    return { ...base, kind: "restarting", label: restartCountdown(left), message: why.message, hint: why.hint,
      step: why.step, attention: true };
  }
  switch (state.phase) {
    case "starting": {
      const elapsed = ctx.now - (state.startedAt ?? ctx.now);
      const slow = elapsed >= SLOW_CONNECT_MS;
      return { ...base, kind: "connecting", label: `Connecting · ${formatDuration(elapsed)}`, attention: slow,
        message: slow ? "The relay has not answered yet." : null,
        hint: slow ? (ctx.server ? `Check ${ctx.proxy ? "the server address, the proxy settings" : "the server address"} and your network connection.`
          : "Check your network connection, or enter a server under Advanced.") : null,
        step: slow ? "server" : null };
    }
    case "connected":
      if (state.localDown !== null)
        return { ...base, kind: "noLocal", label: "No local service", up: true, attention: true,
          message: `Nothing answers on 127.0.0.1:${port}. Start your service or change the port.`, hint: null, step: null };
      return { ...base, kind: "connected", label: "Connected", up: true };
    case "stopping":
      return { ...base, kind: "stopping", label: "Stopping" };
    case "stopped":
      return { ...base, kind: "stopped", label: "Stopped" };
    case "ended": {
      const why = explainFailure(state.lastError, ctx);
      return { ...base, kind: "ended", label: "Ended by the relay", attention: true,
        message: state.lastError === null || state.lastError === "The tunnel ended." ? "The relay closed the connection." : why.message,
        hint: "Start it again, or turn on restarting when it ends unexpectedly." };
    }
    case "failed": {
      const why = explainFailure(state.lastError, ctx);
      return { ...base, kind: "failed", label: "Failed", attention: true, ...why };
    }
    default:
      return { ...base, kind: "idle", label: "Idle" };
  }
}

// The header's summary of all tunnels: "2 running · 1 needs attention".
export function summarise(healths: Health[]): { text: string; worst: HealthKind } {
  const running = healths.filter((h) => h.kind === "connected" || h.kind === "noLocal" || h.kind === "connecting").length;
  const attention = healths.filter((h) => h.attention).length;
  const parts: string[] = [];
  if (running > 0 || attention === 0) parts.push(running === 0 ? "Nothing running" : `${running} running`);
  if (attention > 0) parts.push(`${attention} ${attention === 1 ? "needs" : "need"} attention`);
  const order: HealthKind[] = ["failed", "noLocal", "ended", "restarting", "connecting", "connected", "stopping", "stopped", "idle"];
  const worst = order.find((k) => healths.some((h) => h.kind === k && (h.attention || k === "connected" || k === "connecting")))
    ?? (running > 0 ? "connected" : "idle");
  return { text: parts.join(" · "), worst };
}
