// The page's side of the native bridge: commands with promise replies, events from the runner.
import type { ChildEvent } from "./tunnel";

interface NativeBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __VANDREL__?: NativeBridge;
  }
}

export const SIDE_PROGRAM = "bin/vandrel-cli";
const CHILD_EVENT = "runner://child";

function bridge(): NativeBridge {
  const b = window.__VANDREL__;
  if (!b) throw new Error("The native side of Vandrel is not available.");
  return b;
}

export function hasBridge(): boolean {
  return window.__VANDREL__ !== undefined;
}

async function invoke<T>(command: string, args?: object): Promise<T> {
  try {
    return (await bridge().invoke(command, args)) as T;
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}

export interface ExecResult {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

// The tag (a tunnel's id) lets a page that loads later know the child again (takeover.ts).
export const spawnCli = (args: string[], tag?: string) =>
  invoke<number>("runner.spawn", { program: SIDE_PROGRAM, sidecar: true, args, tag: tag ?? null });
export const executeCli = (args: string[]) =>
  invoke<ExecResult>("runner.execute", { program: SIDE_PROGRAM, sidecar: true, args });
export const killChild = (pid: number) => invoke<null>("runner.kill", { pid });
export const openUrl = (url: string) => invoke<null>("opener.openUrl", { url });
export interface HostChild {
  pid: number;
  tag: string | null;
  args: string[];
  running: boolean;
  code: number | null;
  signal: number | null;
  lines: ChildEvent[];
  next: number;
}
export const listChildren = () => invoke<HostChild[]>("runner.children");
export const greet = (name: string) => invoke<string>("greet", { name });
export const appInfo = () => invoke<{ name: string; version: string; identifier: string }>("app.info");

// Subscribes to the runner's events; returns the unsubscribe function.
export function onChildEvent(fn: (e: ChildEvent) => void): () => void {
  if (!hasBridge()) return () => {};
  const id = bridge().listen(CHILD_EVENT, (payload) => fn(payload as ChildEvent));
  return () => bridge().unlisten(id);
}
