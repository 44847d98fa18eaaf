// Reading the side program's output lines: what each line means for the page.

export type Stream = "stdout" | "stderr";
export type TunnelMode = "http" | "tcp" | "udp";

export type TunnelLine =
  | { kind: "announce"; mode: TunnelMode; address: string }
  | { kind: "stats"; tx: number; rx: number }
  | { kind: "localFailure"; port: number; reason: string }
  | { kind: "sessionClosed"; reason: string }
  | { kind: "fatal"; message: string }
  | { kind: "diagnostic"; level: "ERR" | "WARN"; message: string }
  | { kind: "usage"; message: string }
  | { kind: "other" };

const ANNOUNCE = /^(HTTP|TCP|UDP) Tunnel established! Public (?:URL|Access): (\S+)$/;
const STATS = /^\[STATS\] TX: (\d+) RX: (\d+)$/;
const LOCAL_FAILURE = /^Failed to connect to local port (-?\d+): (.*)$/;
const SESSION_CLOSED = /^Session closed: (.*)$/;
// A dated line: "2026/01/31 12:00:00 message".
const DATED = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/;
const DIAGNOSTIC = /^\[(ERR|WARN)\] (yamux: .*)$/;
const PARSER_ERROR = /^(flag provided but not defined: |bad flag syntax: |flag needs an argument: |invalid value )/;

const OTHER: TunnelLine = { kind: "other" };
// The first characters of the standard-output lines that mean something: "[STATS]", the
// announcements, "Failed to connect", "Session closed", "Usage:" and "Invalid local port".
const MEANINGFUL_START = new Set(["[", "H", "T", "U", "F", "S", "I"]);

// What a line of a tunnel's side program says. Ordinary lines cost no allocation.
export function parseTunnelLine(stream: Stream, line: string): TunnelLine {
  if (stream === "stdout") {
    if (!MEANINGFUL_START.has(line.charAt(0))) return OTHER;
    let m = STATS.exec(line);
    if (m) return { kind: "stats", tx: Number(m[1]), rx: Number(m[2]) };
    m = ANNOUNCE.exec(line);
    if (m) return { kind: "announce", mode: m[1].toLowerCase() as TunnelMode, address: m[2] };
    m = LOCAL_FAILURE.exec(line);
    if (m) return { kind: "localFailure", port: Number(m[1]), reason: m[2] };
    m = SESSION_CLOSED.exec(line);
    if (m) return { kind: "sessionClosed", reason: m[1] };
    if (line.startsWith("Usage: vandrel ") || line === "Invalid local port") return { kind: "usage", message: line };
    return OTHER;
  }
  const dated = DATED.exec(line);
  if (dated) {
    const diag = DIAGNOSTIC.exec(dated[1]);
    if (diag) return { kind: "diagnostic", level: diag[1] as "ERR" | "WARN", message: diag[2] };
    return { kind: "fatal", message: dated[1] };
  }
  if (PARSER_ERROR.test(line)) return { kind: "usage", message: line };
  return OTHER;
}

// How a line of the history is shown: the meaning of a few lines sets their colour, and "[STATS]"
// lines can be hidden as the dashboard shows their counters.
export type LineTone = "plain" | "stats" | "success" | "warning" | "error" | "diagnostic" | "system";

// The tone of one history line, without allocating for ordinary lines.
export function lineTone(source: Stream | "system", line: string): LineTone {
  if (source === "system") return "system";
  if (source === "stdout") {
    const first = line.charAt(0);
    if (first === "[" && line.startsWith("[STATS] ")) return "stats";
    if (!MEANINGFUL_START.has(first)) return "plain";
  }
  switch (parseTunnelLine(source, line).kind) {
    case "announce":
      return "success";
    case "localFailure":
    case "sessionClosed":
      return "warning";
    case "fatal":
    case "usage":
      return "error";
    case "diagnostic":
      return "diagnostic";
    default:
      return "plain";
  }
}

export type AccountInfo =
  | { loggedIn: true; token: string; apiKey: string; plan?: string }
  | { loggedIn: false; error: string };

function firstJsonLine(text: string): unknown {
  const line = text.split("\n").find((l) => l.trim().startsWith("{"));
  if (line === undefined) return undefined;
  try {
    return JSON.parse(line);
  } catch {
    return undefined;
  }
}

// The `info` line: the stored token and key, or why there are none.
export function parseInfo(stdout: string): AccountInfo {
  const value = firstJsonLine(stdout);
  if (value === null || typeof value !== "object") return { loggedIn: false, error: "no answer from vandrel-cli" };
  const record = value as Record<string, unknown>;
  if (typeof record.error === "string") return { loggedIn: false, error: record.error };
  if (typeof record.token === "string" && typeof record.api_key === "string") {
    const info: AccountInfo = { loggedIn: true, token: record.token, apiKey: record.api_key };
    if (typeof record.plan === "string") info.plan = record.plan;
    return info;
  }
  return { loggedIn: false, error: "unexpected answer from vandrel-cli" };
}

// The `logout` line: success, or the error that kept the file.
export function parseLogout(stdout: string): { ok: true } | { ok: false; error: string } {
  const value = firstJsonLine(stdout);
  if (value !== null && typeof value === "object") {
    const record = value as Record<string, unknown>;
    if (record.success === true) return { ok: true };
    if (typeof record.error === "string") return { ok: false, error: record.error };
  }
  return { ok: false, error: "unexpected answer from vandrel-cli" };
}

export type LoginLine =
  | { kind: "address"; url: string }
  | { kind: "waiting" }
  | { kind: "serverFailed"; reason: string }
  | { kind: "success" }
  | { kind: "failed" }
  | { kind: "other" };

// One line of `login`.
export function parseLoginLine(line: string): LoginLine {
  const address = /^ {4}(\S+)$/.exec(line);
  if (address) return { kind: "address", url: address[1] };
  if (line === "Waiting for authentication...") return { kind: "waiting" };
  if (line === "Successfully logged in!") return { kind: "success" };
  if (line === "Login failed.") return { kind: "failed" };
  const server = /^Failed to start local callback server: (.*)$/.exec(line);
  if (server) return { kind: "serverFailed", reason: server[1] };
  return { kind: "other" };
}

// The address a user opens: an https URL for HTTP tunnels, host:port otherwise.
export function linkFor(address: string): string | null {
  return address.startsWith("https://") || address.startsWith("http://") ? address : null;
}
