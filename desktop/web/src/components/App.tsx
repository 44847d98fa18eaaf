import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { killChild, onChildEvent, spawnCli } from "../bridge";
import {
  MAX_TUNNELS, buildArgs, displayCommand, loadSettings, newTunnelDef, newTunnelForm, saveSettings, tunnelLabel, validate,
  type Preferences, type TunnelDef, type TunnelForm,
} from "../settings";
import {
  initialState, isRunning, reduceRuns, restartCountdown, restartDelay, shouldRestart, type Action, type ChildEvent, type Runs,
  type TunnelState,
} from "../tunnel";
import { healthOf, summarise, type Health, type NextStep } from "../health";
import { ControlPanel } from "./ControlPanel";
import { Dashboard } from "./Dashboard";
import { alreadySeen, takeOver } from "../takeover";
import { LoginBanner, useLogin } from "./Login";
import { SettingsDialog, type Tab } from "./SettingsDialog";
import { StatusBadge } from "./Status";
import { Terminal } from "./Terminal";

const stored = loadSettings();
const FLUSH_MS = 100;
// While output floods in (a batch of this many events or more), batches are taken less often:
// each costs a copy of the history and a render, whatever its size.
const FLOOD_EVENTS = 100;
const FLOOD_FLUSH_MS = 250;

// A tunnel id no other definition has.
function freshId(defs: TunnelDef[]): string {
  for (let n = defs.length + 1; ; n++) if (!defs.some((d) => d.id === `t${n}`)) return `t${n}`;
}

export function App() {
  const [runs, dispatchRuns] = useReducer(reduceRuns, {} as Runs);
  const [defs, setDefs] = useState<TunnelDef[]>(stored.tunnels);
  const [selected, setSelected] = useState(stored.selected);
  const [prefs, setPrefs] = useState<Preferences>(stored.prefs);
  const [formError, setFormError] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState<Tab | null>(null);
  // A field the control panel should bring into view and focus, numbered so the same field can be asked for twice.
  const [focusField, setFocusField] = useState<{ id: string; n: number } | null>(null);
  const login = useLogin(prefs.director);
  const [now, setNow] = useState(() => Date.now());
  const def = defs.find((d) => d.id === selected) ?? defs[0];
  const state = runs[def.id] ?? initialState;
  const busy = (s: TunnelState | undefined) => s !== undefined && (isRunning(s) || s.restartAt !== null);

  useEffect(() => saveSettings(defs, selected, prefs), [defs, selected, prefs]);
  // When the interface first became usable, for the start-up benchmark.
  useEffect(() => {
    (window as { vandrelReadyAt?: number }).vandrelReadyAt = performance.timeOrigin + performance.now();
  }, []);

  const tunnel = useCallback((id: string, action: Action) => dispatchRuns({ type: "tunnel", id, action }), []);

  // Runner events arrive in bursts; they reach the state at most every FLUSH_MS, on a frame, so
  // a flood of output costs a few renders a second rather than one per line.
  useEffect(() => {
    let pending: ChildEvent[] = [];
    let scheduled = false;
    let lastFlush = 0;
    let every = FLUSH_MS;
    const flush = () => {
      scheduled = false;
      lastFlush = performance.now();
      const events = pending.filter((e) => !alreadySeen(e));
      pending = [];
      every = events.length >= FLOOD_EVENTS ? FLOOD_FLUSH_MS : FLUSH_MS;
      dispatchRuns({ type: "events", events, t: Date.now() });
    };
    return onChildEvent((e) => {
      pending.push(e);
      if (scheduled) return;
      scheduled = true;
      const wait = Math.max(0, every - (performance.now() - lastFlush));
      setTimeout(() => requestAnimationFrame(flush), wait);
    });
  }, []);

  // A clock for the uptime and the restart countdown.
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const latest = useRef({ defs, runs, prefs });
  latest.current = { defs, runs, prefs };

  // Side programs that run while this page loads are taken over, not lost.
  useEffect(() => {
    takeOver(latest.current.defs.map((d) => d.id), dispatchRuns).catch(() => {});
  }, []);

  const start = useCallback(async (id: string) => {
    const { defs, prefs } = latest.current;
    const d = defs.find((x) => x.id === id);
    if (d === undefined) return;
    const error = validate(d.form, prefs);
    if (error !== null) {
      setSelected(id);
      setFormError(error);
      return;
    }
    setFormError(null);
    const args = buildArgs(d.form, prefs);
    tunnel(id, { type: "starting", commandLine: displayCommand(args), t: Date.now() });
    try {
      const pid = await spawnCli(args, id);
      tunnel(id, { type: "spawned", pid, t: Date.now() });
    } catch (e) {
      tunnel(id, { type: "spawnFailed", error: (e as Error).message, t: Date.now() });
    }
  }, [tunnel]);

  const stop = useCallback(async (id: string) => {
    const s = latest.current.runs[id];
    if (s === undefined) return;
    if (s.restartAt !== null && !isRunning(s)) {
      tunnel(id, { type: "restartCancelled" });
      tunnel(id, { type: "log", text: "Restart cancelled." });
      return;
    }
    if (s.pid === null) return;
    tunnel(id, { type: "stopRequested" });
    try {
      await killChild(s.pid);
    } catch (e) {
      tunnel(id, { type: "log", text: `Could not stop vandrel-cli: ${(e as Error).message}` });
    }
  }, [tunnel]);

  // An unexpected end is followed by a restart, when the user asked for it for that tunnel, after
  // a growing delay counted for each tunnel on its own. Decided once, when a tunnel ends: turning
  // the option on later does not revive an old tunnel.
  const handledEnds = useRef(new Map<string, number>());
  const timers = useRef(new Map<string, { at: number; timer: ReturnType<typeof setTimeout> }>());
  useEffect(() => {
    for (const [id, s] of Object.entries(runs)) {
      if (s.endedAt !== null && handledEnds.current.get(id) !== s.endedAt) {
        handledEnds.current.set(id, s.endedAt);
        if (s.restartAt === null && shouldRestart(s, latest.current.defs.find((d) => d.id === id)?.restart ?? false)) {
          const delay = restartDelay(s.restartAttempt);
          tunnel(id, { type: "restartScheduled", at: Date.now() + delay, delay });
          tunnel(id, { type: "log", text: `${restartCountdown(delay)}.` });
        }
      }
      const wanted = s.restartAt !== null && !isRunning(s) ? s.restartAt : null;
      const timer = timers.current.get(id);
      if (timer !== undefined && timer.at !== wanted) {
        clearTimeout(timer.timer);
        timers.current.delete(id);
      }
      if (wanted !== null && timers.current.get(id) === undefined) {
        const handle = setTimeout(() => {
          timers.current.delete(id);
          void start(id);
        }, Math.max(0, wanted - Date.now()));
        timers.current.set(id, { at: wanted, timer: handle });
      }
    }
  }, [runs, start, tunnel]);

  const editForm = (next: TunnelForm) => {
    setDefs(defs.map((d) => (d.id === def.id ? { ...d, form: next } : d)));
    if (formError !== null) setFormError(validate(next, prefs));
  };
  const rename = (name: string) => setDefs(defs.map((d) => (d.id === def.id ? { ...d, name } : d)));
  const setRestart = (restart: boolean) => setDefs(defs.map((d) => (d.id === def.id ? { ...d, restart } : d)));
  // A new tunnel: the selected one's protocol and server, the default proxy, its own name and no port.
  const add = () => {
    if (defs.length >= MAX_TUNNELS) return;
    const id = freshId(defs);
    setDefs([...defs, newTunnelDef(id, newTunnelForm(def.form, prefs), `Tunnel ${id.slice(1)}`, true)]);
    setSelected(id);
    setFormError(null);
    setFocusField({ id: "tunnel-name", n: Date.now() });
  };
  const remove = () => {
    if (defs.length <= 1 || busy(state)) return;
    if (!window.confirm(`Remove the tunnel "${tunnelLabel(def)}"? Its settings are forgotten.`)) return;
    const rest = defs.filter((d) => d.id !== def.id);
    setDefs(rest);
    setSelected(rest[0].id);
    dispatchRuns({ type: "remove", id: def.id });
    setFormError(null);
  };

  const healthFor = (d: TunnelDef): Health =>
    healthOf(runs[d.id] ?? initialState, { localPort: d.form.localPort, server: d.form.server.trim() !== "",
      proxy: d.form.proxyType !== "none", now: Math.max(now, Date.now()) });
  const health = healthFor(def);
  const healths = defs.map(healthFor);
  const summary = summarise(healths);
  const list = defs.map((d, i) => {
    const s = runs[d.id] ?? initialState;
    return { id: d.id, label: tunnelLabel(d), busy: busy(s), health: healths[i] };
  });
  // The way to mend a failure: the field to look at, or the login.
  const nextStep = (step: NextStep | "login") => {
    if (step === "login") setSettingsOpen("account");
    else setFocusField({ id: step === "key" ? "key" : step === "server" ? "server" : "local-port", n: Date.now() });
  };
  return (
    <div className="layout">
      <header className="header">
        <div className="brand">
          <BrandMark />
          <h1>Vandrel</h1>
          <span className="brand-desc">Publish a local service</span>
        </div>
        <div className="brand">
          <StatusBadge kind={summary.worst} label={summary.text} testId="summary"
            title={defs.map((d, i) => `${tunnelLabel(d)}: ${healths[i].label}`).join("\n")} />
          <button className="btn-settings" title="Settings" aria-label="Settings" onClick={() => setSettingsOpen("account")}>
            <GearIcon />
          </button>
        </div>
      </header>
      <LoginBanner login={login} />
      <Announcer healths={healths} names={defs.map(tunnelLabel)} />
      <main className="main-content">
        <ControlPanel
          tunnels={list}
          focusField={focusField}
          selected={def.id}
          name={def.name}
          form={def.form}
          prefs={prefs}
          running={busy(state)}
          stopping={state.phase === "stopping"}
          error={formError}
          canAdd={defs.length < MAX_TUNNELS}
          onSelect={(id) => {
            setSelected(id);
            setFormError(null);
          }}
          onAdd={add}
          onRemove={defs.length > 1 ? remove : undefined}
          onRename={rename}
          restart={def.restart}
          onRestart={setRestart}
          onChange={editForm}
          onStart={(id) => void start(id)}
          onStop={(id) => void stop(id)}
        />
        <div className="content-column">
          <Terminal
            key={def.id}
            title={`Output of ${tunnelLabel(def)}`}
            lines={state.lines}
            showStats={prefs.showStats}
            onShowStats={(showStats) => setPrefs({ ...prefs, showStats })}
            onClear={() => tunnel(def.id, { type: "clearLog" })}
          />
          <Dashboard key={`dashboard-${def.id}`} state={state} now={now} health={health} onStep={nextStep} />
        </div>
      </main>
      {settingsOpen !== null && (
        <SettingsDialog initialTab={settingsOpen} prefs={prefs} onPrefs={setPrefs} login={login}
          onClose={() => setSettingsOpen(null)} />
      )}
    </div>
  );
}

// Says politely when a tunnel's health changes, so a screen reader hears it without looking.
function Announcer({ healths, names }: { healths: Health[]; names: string[] }) {
  const seen = useRef<string[] | null>(null);
  const [text, setText] = useState("");
  const kinds = healths.map((h) => h.kind);
  useEffect(() => {
    const before = seen.current;
    seen.current = kinds;
    if (before === null) return;
    const changed = kinds.flatMap((k, i) => (before[i] !== undefined && before[i] !== k ? [`${names[i]}: ${healths[i].label}.${
      healths[i].message ? ` ${healths[i].message}` : ""}`] : []));
    if (changed.length > 0) setText(changed.join(" "));
  }, [kinds.join(",")]); // eslint-disable-line react-hooks/exhaustive-deps
  return <div className="visually-hidden" role="status" aria-live="polite" data-testid="announcer">{text}</div>;
}

// The application mark, drawn inline: decoding the 2048-pixel /icon.png would slow the start.
function BrandMark() {
  return (
    <svg className="brand-mark" width="24" height="24" viewBox="0 0 512 512" aria-hidden="true">
      <defs>
        <linearGradient id="brand-v" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#3b82f6" />
          <stop offset="1" stopColor="#10b981" />
        </linearGradient>
      </defs>
      <rect x="16" y="16" width="480" height="480" rx="104" fill="#18181b" stroke="#27272a" strokeWidth="8" />
      <path d="M112 136 L256 392 L400 136" fill="none" stroke="url(#brand-v)" strokeWidth="56" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="256" cy="136" r="28" fill="#f4f4f5" />
    </svg>
  );
}

function GearIcon() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" />
    </svg>
  );
}
