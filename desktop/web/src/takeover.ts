// A page that loads while side programs run (a reload, or a web process that died and came back)
// takes them over from the host instead of losing them: the host keeps every child it spawned
// with the tag the page gave it (the tunnel's id), its arguments, its recent output and its end.
import { listChildren, type HostChild } from "./bridge";
import { displayCommand } from "./settings";
import type { ChildEvent, RunsAction } from "./tunnel";

// For each child taken over, the sequence number of the first event the host had not yet
// recorded when it answered: live events before it are in the takeover already.
const known = new Map<number, number>();
let started = false;

// True when a live runner event repeats one that the takeover already gave.
export function alreadySeen(e: ChildEvent & { seq?: number }): boolean {
  const next = known.get(e.pid);
  return next !== undefined && typeof e.seq === "number" && e.seq < next;
}

// The actions that rebuild the tunnels of the host's children; a child whose tag names no
// tunnel of this page (a login, a removed tunnel) is left to the host.
export function takeOverActions(children: HostChild[], tunnelIds: readonly string[], t: number): RunsAction[] {
  const actions: RunsAction[] = [];
  for (const c of children) {
    if (c.tag === null || !tunnelIds.includes(c.tag)) continue;
    const ending: ChildEvent[] = c.running ? [] : [{ pid: c.pid, kind: "terminated", code: c.code, signal: c.signal }];
    actions.push(
      { type: "tunnel", id: c.tag, action: { type: "starting", commandLine: displayCommand(c.args), t } },
      { type: "tunnel", id: c.tag, action: { type: "spawned", pid: c.pid, t } },
      { type: "events", events: [...c.lines, ...ending], t },
    );
  }
  return actions;
}

// Asks the host for its children once per page and hands the rebuilt tunnels to dispatch.
export async function takeOver(tunnelIds: readonly string[], dispatch: (a: RunsAction) => void): Promise<void> {
  if (started) return;
  started = true;
  const children = await listChildren();
  for (const c of children) known.set(c.pid, c.next);
  for (const action of takeOverActions(children, tunnelIds, Date.now())) dispatch(action);
}
