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
  autoRestart: boolean;
  autoScroll: boolean;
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
  autoRestart: false,
  autoScroll: true,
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

export interface Stored {
  form: TunnelForm;
  prefs: Preferences;
}

// What is written to storage: everything but the secrets.
export function toStored(form: TunnelForm, prefs: Preferences): string {
  const publicForm: Partial<TunnelForm> = {};
  for (const [k, v] of Object.entries(form) as [keyof TunnelForm, string][])
    if (!SECRET_FIELDS.has(k)) (publicForm as Record<string, string>)[k] = v;
  return JSON.stringify({ form: publicForm, prefs });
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

// Reads stored settings; anything missing, mistyped or secret falls back to the defaults.
export function fromStored(text: string | null): Stored {
  let parsed: Record<string, unknown> = {};
  try {
    parsed = text ? (JSON.parse(text) as Record<string, unknown>) : {};
  } catch {
    parsed = {};
  }
  const form = pick(defaultForm, parsed.form);
  form.key = "";
  form.proxyPass = "";
  if (!["tcp", "http", "udp"].includes(form.protocol)) form.protocol = defaultForm.protocol;
  const prefs = pick(defaultPreferences, parsed.prefs);
  for (const p of [form, prefs] as const) {
    const typed = p as unknown as Record<string, unknown>;
    for (const field of ["proxyType", "defaultProxyType"])
      if (field in typed && !["none", "http", "socks5"].includes(typed[field] as string)) typed[field] = "none";
  }
  return { form, prefs };
}

export function loadSettings(): Stored {
  try {
    return fromStored(window.localStorage.getItem(STORAGE_KEY));
  } catch {
    return fromStored(null);
  }
}

export function saveSettings(form: TunnelForm, prefs: Preferences): void {
  try {
    window.localStorage.setItem(STORAGE_KEY, toStored(form, prefs));
  } catch {
    // Storage unavailable: settings last for this run only.
  }
}
