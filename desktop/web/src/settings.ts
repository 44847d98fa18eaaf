// The control panel's choices: validation, the command line they make, and what is remembered.
import type { TunnelMode } from "./output";

export type ProxyType = "none" | "http" | "socks5";

export interface TunnelForm {
  protocol: TunnelMode;
  localPort: string;
  subdomain: string;
  remotePort: string;
  server: string;
  key: string; // secret: kept in memory only
  proxyType: ProxyType;
  proxyHost: string;
  proxyUser: string;
  proxyPass: string; // secret: kept in memory only
}

export interface Preferences {
  director: string;
  showStats: boolean; // "[STATS]" lines shown in the log
  defaultProxyType: ProxyType;
  defaultProxyHost: string;
  defaultProxyUser: string;
}

export const defaultForm: TunnelForm = {
  protocol: "http",
  localPort: "3000",
  subdomain: "",
  remotePort: "",
  server: "",
  key: "",
  proxyType: "none",
  proxyHost: "",
  proxyUser: "",
  proxyPass: "",
};

export const defaultPreferences: Preferences = {
  director: "",
  showStats: false,
  defaultProxyType: "none",
  defaultProxyHost: "",
  defaultProxyUser: "",
};

const STORAGE_KEY = "vandrel.settings.v1";
const SECRET_FIELDS = new Set<keyof TunnelForm>(["key", "proxyPass"]);

function isPort(text: string, min: number): boolean {
  if (!/^\d{1,5}$/.test(text.trim())) return false;
  const n = Number(text.trim());
  return n >= min && n <= 65535;
}

// host:port with a non-empty host (an IPv6 host in brackets) and a port 1-65535.
export function isHostPort(text: string): boolean {
  const m = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):(\d{1,5})$/.exec(text.trim());
  return m !== null && isPort(m[2], 1);
}

// The first problem with the form, worded for the user, or null when it can start.
export function validate(form: TunnelForm, prefs: Preferences): string | null {
  if (!isPort(form.localPort, 1)) return "Local port must be a whole number from 1 to 65535.";
  if (form.protocol === "http") {
    if (form.subdomain !== "" && !/^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/.test(form.subdomain.trim()))
      return "Subdomain may hold lower-case letters, digits and inner hyphens only.";
  } else if (form.remotePort.trim() !== "" && !isPort(form.remotePort, 0)) {
    return "Public port must be a whole number from 0 to 65535 (0 or empty: any free port).";
  }
  if (form.server.trim() !== "" && !isHostPort(form.server))
    return "Server must be a host and port, for example relay.example.com:7000.";
  if (form.proxyType !== "none") {
    if (form.proxyHost.trim() === "") return "Enter the proxy's host and port, or choose no proxy.";
    if (!isHostPort(form.proxyHost)) return "Proxy must be a host and port, for example 127.0.0.1:1080.";
  }
  if (prefs.director.trim() !== "" && !/^https:\/\/\S+$/.test(prefs.director.trim()))
    return "The director in Settings must be an https:// address.";
  return null;
}

// The side program's command line. The keyword and port come first and every option is one
// "-name=value" element, so no value can be taken for the keyword or end the options.
export function buildArgs(form: TunnelForm, prefs: Preferences): string[] {
  const args: string[] = [form.protocol, String(Number(form.localPort.trim()))];
  const option = (name: string, value: string) => args.push(`-${name}=${value}`);
  if (form.server.trim() !== "") option("server", form.server.trim());
  else if (prefs.director.trim() !== "") option("director", prefs.director.trim());
  if (form.key !== "") option("key", form.key);
  if (form.protocol === "http" && form.subdomain.trim() !== "") option("subdomain", form.subdomain.trim());
  if (form.protocol !== "http" && form.remotePort.trim() !== "") option("remote-port", String(Number(form.remotePort.trim())));
  if (form.proxyType !== "none") {
    option("proxy-type", form.proxyType);
    option("proxy-host", form.proxyHost.trim());
    if (form.proxyUser !== "") option("proxy-user", form.proxyUser);
    if (form.proxyPass !== "") option("proxy-pass", form.proxyPass);
  }
  return args;
}

// The command line as shown in the terminal, secrets hidden.
export function displayCommand(args: string[]): string {
  const shown = args.map((a) => a.replace(/^(-(?:key|proxy-pass)=).*$/, "$1••••••"));
  return ["vandrel-cli", ...shown].join(" ");
}

// One remembered tunnel: its name, its choices, and whether it is started again when it ends
// unexpectedly.
export interface TunnelDef {
  id: string;
  name: string;
  form: TunnelForm;
  restart: boolean;
}

export interface Stored {
  tunnels: TunnelDef[];
  selected: string;
  prefs: Preferences;
}

export const MAX_TUNNELS = 16;

// A tunnel is meant to stay up: a new one is started again when it ends unexpectedly.
export function newTunnelDef(id: string, form: TunnelForm = defaultForm, name = "", restart = true): TunnelDef {
  return { id, name, form: { ...form }, restart };
}

// The form of a tunnel added beside `from`: the same protocol and server, the default proxy of
// the preferences, and no port, which the user picks for the new service.
export function newTunnelForm(from: TunnelForm, prefs: Preferences): TunnelForm {
  return { ...defaultForm, protocol: from.protocol, server: from.server, localPort: "",
    proxyType: prefs.defaultProxyType, proxyHost: prefs.defaultProxyType === "none" ? "" : prefs.defaultProxyHost,
    proxyUser: prefs.defaultProxyType === "none" ? "" : prefs.defaultProxyUser };
}

// The name a tunnel is listed under: its own, or "http on 3000".
export function tunnelLabel(def: TunnelDef): string {
  return def.name.trim() !== "" ? def.name.trim() : `${def.form.protocol} on ${def.form.localPort.trim() || "?"}`;
}

function publicForm(form: TunnelForm): Partial<TunnelForm> {
  const out: Partial<TunnelForm> = {};
  for (const [k, v] of Object.entries(form) as [keyof TunnelForm, string][])
    if (!SECRET_FIELDS.has(k)) (out as Record<string, string>)[k] = v;
  return out;
}

// What is written to storage: the tunnel definitions and preferences, never the secrets.
export function toStored(tunnels: TunnelDef[], selected: string, prefs: Preferences): string {
  return JSON.stringify({
    tunnels: tunnels.map((t) => ({ id: t.id, name: t.name, form: publicForm(t.form), restart: t.restart })),
    selected,
    prefs,
  });
}

function pick<T extends object>(defaults: T, value: unknown): T {
  const out = { ...defaults };
  if (value === null || typeof value !== "object") return out;
  for (const k of Object.keys(defaults) as (keyof T)[]) {
    const v = (value as Record<string, unknown>)[k as string];
    if (typeof v === typeof defaults[k]) out[k] = v as T[keyof T];
  }
  return out;
}

function readForm(value: unknown): TunnelForm {
  const form = pick(defaultForm, value);
  form.key = "";
  form.proxyPass = "";
  if (!["tcp", "http", "udp"].includes(form.protocol)) form.protocol = defaultForm.protocol;
  if (!["none", "http", "socks5"].includes(form.proxyType)) form.proxyType = "none";
  return form;
}

// Reads stored settings; anything missing, mistyped or secret falls back to the defaults. The
// single form of earlier versions becomes the first tunnel, and their one restart choice for all
// tunnels becomes each tunnel's own.
export function fromStored(text: string | null): Stored {
  let parsed: Record<string, unknown> = {};
  try {
    parsed = text ? (JSON.parse(text) as Record<string, unknown>) : {};
  } catch {
    parsed = {};
  }
  if (parsed === null || typeof parsed !== "object") parsed = {};
  const prefs = pick(defaultPreferences, parsed.prefs);
  const restartedAll = (parsed.prefs as Record<string, unknown> | null | undefined)?.autoRestart === true;
  if (!["none", "http", "socks5"].includes(prefs.defaultProxyType)) prefs.defaultProxyType = "none";
  const tunnels: TunnelDef[] = [];
  const seen = new Set<string>();
  const list = Array.isArray(parsed.tunnels) ? parsed.tunnels : parsed.form !== undefined ? [{ id: "t1", form: parsed.form }] : [];
  for (const entry of list.slice(0, MAX_TUNNELS)) {
    if (entry === null || typeof entry !== "object") continue;
    const e = entry as Record<string, unknown>;
    const id = typeof e.id === "string" && e.id !== "" && !seen.has(e.id) ? e.id : `t${tunnels.length + 1}-${seen.size}`;
    seen.add(id);
    tunnels.push({ id, name: typeof e.name === "string" ? e.name : "", form: readForm(e.form),
      restart: typeof e.restart === "boolean" ? e.restart : restartedAll });
  }
  if (tunnels.length === 0) tunnels.push(newTunnelDef("t1"));
  const selected = typeof parsed.selected === "string" && seen.has(parsed.selected) ? parsed.selected : tunnels[0].id;
  return { tunnels, selected, prefs };
}

export function loadSettings(): Stored {
  try {
    return fromStored(window.localStorage.getItem(STORAGE_KEY));
  } catch {
    return fromStored(null);
  }
}

export function saveSettings(tunnels: TunnelDef[], selected: string, prefs: Preferences): void {
  try {
    window.localStorage.setItem(STORAGE_KEY, toStored(tunnels, selected, prefs));
  } catch {
    // Storage unavailable: settings last for this run only.
  }
}
